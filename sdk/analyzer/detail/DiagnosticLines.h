#pragma once

#include <cstdint>
#include <string_view>

#include "analyzer/AnalyzerExport.h"

// The library's diagnostic lines. It keeps no writer of its own (no queue, no thread, no end of its own): the host
// library that carries the process's writer hands it over, and the lines then share that writer's queue, its end and
// its crash handling. Without one (a plug-in author's own test program) they go straight to standard output. Not
// installed: plug-ins never see it.
namespace AnalyzerDetail {

// Takes one line, its message and where it was written from, for the host's writer; never waits for the output.
using DiagnosticLineSink = void (*)(std::string_view message,
                                    std::string_view function,
                                    std::string_view file,
                                    int64_t line);

// For the host library: where the lines go from now on, or straight to standard output again with null. Set before the
// host loads plug-ins; taken away before the sink's code goes (the host library is unloaded).
ANALYZER_EXPORT void SetDiagnosticLineSink(DiagnosticLineSink sink);

// Writes one line with the calling location: to the host's sink, or else as the message, " [ ", the file, ":", the
// line number, ": ", the function and " ]", escaped as the host's writer escapes its lines and flushed to std::cout.
// Text a plug-in gave is quoted in the message as Tervan::DiagnosticText::FromClient makes it, sink or not.
void WriteDiagnosticLine(std::string_view message, std::string_view function, std::string_view file, int64_t line);

} // namespace AnalyzerDetail

// One diagnostic line of the library with the calling location.
#define ANALYZER_DIAGNOSTIC_LINE(message) \
    ::AnalyzerDetail::WriteDiagnosticLine(std::string_view(message), __PRETTY_FUNCTION__, __FILE__, __LINE__)
