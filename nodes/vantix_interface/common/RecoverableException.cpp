/*
 * Assembles the text in the constructor, so what() only returns a pointer, valid while the
 * exception lives.
 */
#include "vantix_interface/common/RecoverableException.h"

RecoverableException::RecoverableException(const std::string& message)
    : mMessage(message.empty() ? std::string() : "Recoverable Exception: " + message) {}

const char* RecoverableException::what() const noexcept {
    return mMessage.empty() ? "RecoverableException" : mMessage.c_str();
}
