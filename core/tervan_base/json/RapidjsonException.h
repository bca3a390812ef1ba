#pragma once

#include <stdexcept>

// JSON whose shape does not fit the expected record ("json schema invalid").
class RapidjsonException : public std::runtime_error {
public:
    explicit RapidjsonException(const char* message) : std::runtime_error(message) {}
};

namespace Tervan {
// The one message every shape error carries.
inline constexpr const char* kJsonSchemaInvalid = "json schema invalid";
} // namespace Tervan
