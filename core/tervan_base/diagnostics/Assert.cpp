#include "tervan_base/diagnostics/Assert.h"

#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <chrono>
#include <exception>
#include <string>

namespace Tervan {
namespace {

// How long a failed assertion waits for the output, for the lines before its own and its own: a host that no longer
// reads the output must not keep the process from ending.
constexpr std::chrono::seconds kAssertDrainTimeout{5};

} // namespace

void AssertFailed(std::string_view expression,
                  std::optional<std::string_view> message,
                  std::string_view function,
                  std::string_view file,
                  int64_t line) {
    std::string text = "Assert: ";
    if (message) {
        text.append(*message);
        text.append(" : ");
    }
    text.append(expression);
    text.append(" [ ");
    text.append(file);
    text.append(":");
    text.append(std::to_string(line));
    text.append(": ");
    text.append(function);
    text.append(" ]");
    // The lines queued before come first, those the output cannot take in time counted by a note; this one follows
    // within the same bound, since the process ends now. Written straight to standard output rather than through
    // std::cout, and given up on with the queued ones once the output has had its time: the stream's lock may be held
    // by a thread that waits on an output nobody reads, and the process must end.
    DiagnosticLineWriter::WriteLastLine(text, kAssertDrainTimeout);
    std::terminate();
}

void LogMessage(std::string_view message, std::string_view function, std::string_view file, int64_t line) {
    std::string text(message);
    text.append(" [ ");
    text.append(file);
    text.append(":");
    text.append(std::to_string(line));
    text.append(": ");
    text.append(function);
    text.append(" ]");
    DiagnosticLineWriter::WriteLine(text);
}

} // namespace Tervan
