/*
 * Passes each diagnostic line to the installed sink, or prints it to standard output as message,
 * file, line and function when there is none; setting a null sink brings the printing back.
 */
#include "analyzer/detail/DiagnosticLines.h"

#include <atomic>
#include <iostream>
#include <string>

#include "tervan_base/diagnostics/DiagnosticText.h"

namespace AnalyzerDetail {
namespace {

std::atomic<DiagnosticLineSink> gSink{nullptr};

} // namespace

void SetDiagnosticLineSink(DiagnosticLineSink sink) {
    gSink.store(sink);
}

void WriteDiagnosticLine(std::string_view message, std::string_view function, std::string_view file, int64_t line) {
    // Loaded once, so a sink cleared by another thread after the test cannot turn this into a null
    // call.
    if (const DiagnosticLineSink sink = gSink.load()) {
        sink(message, function, file, line);
        return;
    }
    // As the host's writer has it: one line, whatever the message holds.
    std::cout << Tervan::DiagnosticText::Escaped(std::string(message) + " [ " + std::string(file) + ":" +
                                                 std::to_string(line) + ": " + std::string(function) + " ]")
              << std::endl;
}

} // namespace AnalyzerDetail
