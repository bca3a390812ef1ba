#pragma once

#include <exception>
#include <string>

namespace Tervan::Graph {

// A refusal of a store file keeps its fixed text as what() and carries the cause (the system's message, or the check
// of the file that failed) as a std::runtime_error nested in it (std::throw_with_nested), for the line that reports
// the failure. Catching std::runtime_error catches it as before.

// Throws std::runtime_error `text` with `cause` nested.
[[noreturn]] void ThrowWithCause(const char* text, const std::string& cause);
// "<operation>: <the system's message for errno `code`>", a cause as the file classes give it.
std::string SystemCauseText(const std::string& operation, int code);
// "not a regular file but a directory" (a character device, a FIFO...), for a file of the type in `mode` (st_mode).
std::string NotARegularFileCause(unsigned int mode);
// What the exception nested in `error` says; empty when none is nested.
std::string NestedCause(const std::exception& error);

} // namespace Tervan::Graph
