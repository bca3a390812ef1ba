/*
 * Turns Windows error codes into readable text through FormatMessageA.
 */
#include "vantix_interface/windows/WindowsSystemError.h"

std::string SystemErrorText(DWORD error) {
    LPSTR buffer = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, error, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return {};
    }
    // Copied before the free, since FORMAT_MESSAGE_ALLOCATE_BUFFER hands over a buffer that the
    // caller must release with LocalFree.
    std::string text(buffer, length);
    LocalFree(buffer);
    return text;
}

std::string LastErrorText() {
    return SystemErrorText(GetLastError());
}
