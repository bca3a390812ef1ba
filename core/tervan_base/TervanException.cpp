/*
 * Keeps the message inside the exception, so the pointer from what() is valid only while that
 * object lives.
 */
#include "tervan_base/TervanException.h"

#include <utility>

namespace Tervan {

TervanException::TervanException(std::string message) : mMessage(std::move(message)) {}

TervanException::~TervanException() = default;

const char* TervanException::what() const noexcept { return mMessage.c_str(); }

} // namespace Tervan
