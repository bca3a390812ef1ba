#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Tervan {

// Writes "Assert: [message : ]expression [ file:line: function ]" to standard output and ends the process (by
// std::terminate). An absent message differs from an empty one: only a present message is followed by " : ". The
// diagnostic lines queued before are written first (see DiagnosticLineWriter::WriteLastLine), those that a slow output
// does not take in time counted by a note of dropped lines before this line; an output that takes nothing holds the
// end up for a few seconds at most.
[[noreturn]] void AssertFailed(std::string_view expression,
                               std::optional<std::string_view> message,
                               std::string_view function,
                               std::string_view file,
                               int64_t line);

// Queues "message [ file:line: function ]" as one diagnostic line for standard output (see DiagnosticLineWriter);
// waits for the output only briefly, when the queue is full. Control characters in it are escaped.
void LogMessage(std::string_view message, std::string_view function, std::string_view file, int64_t line);

} // namespace Tervan

// Ends the process when the condition is false.
#define TERVAN_ASSERT(condition)                                                                                  \
    ((condition) ? static_cast<void>(0)                                                                           \
                 : ::Tervan::AssertFailed(#condition, std::nullopt, __PRETTY_FUNCTION__, __FILE__, __LINE__))

// Unconditional failure with a message (a literal or a string built by the caller).
#define TERVAN_ASSERT_FAIL(message)                                                                               \
    ::Tervan::AssertFailed("false", std::string_view(message), __PRETTY_FUNCTION__, __FILE__, __LINE__)

// One diagnostic line with the calling location.
#define TERVAN_LOG(message) ::Tervan::LogMessage(std::string_view(message), __PRETTY_FUNCTION__, __FILE__, __LINE__)
