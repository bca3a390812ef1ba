#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/Utilities.h"

#include <windows.h>

#include <string>

namespace Tervan {

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file,
                               std::span<const std::string_view> /*requiredFunctions*/) {
    // A zero character would end the name early: the file it names is not the one asked for.
    if (file.native().find(L'\0') != std::wstring::npos) {
        throw LoadError(Utilities::WideToUtf8(file.wstring()), "the path holds a zero character");
    }
    // No dialog box for a missing or broken file; the failure is reported by the throw below.
    DWORD previousMode = 0;
    const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode) != FALSE;
    const HMODULE module = LoadLibraryW(file.wstring().c_str());
    if (modeSet) {
        SetThreadErrorMode(previousMode, nullptr);
    }
    if (module == nullptr) {
        const DWORD error = GetLastError();
        throw LoadError(Utilities::WideToUtf8(file.wstring()), "LoadLibraryW failed; error " + std::to_string(error));
    }
    mHandle = module;
}

void* DynamicLibrary::GetSymbol(const std::string& name) const noexcept {
    if (mHandle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(mHandle), name.c_str()));
}

void DynamicLibrary::Unload(void* handle) noexcept {
    if (handle != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle));
    }
}

} // namespace Tervan
