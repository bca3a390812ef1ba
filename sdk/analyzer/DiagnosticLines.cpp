#include "analyzer/detail/DiagnosticLines.h"

#include <atomic>
#include <iostream>

namespace AnalyzerDetail {
namespace {

std::atomic<DiagnosticLineSink> gSink{nullptr};

} // namespace

void SetDiagnosticLineSink(DiagnosticLineSink sink) {
    gSink.store(sink);
}

void WriteDiagnosticLine(std::string_view message, std::string_view function, std::string_view file, int64_t line) {
    if (const DiagnosticLineSink sink = gSink.load()) {
        sink(message, function, file, line);
        return;
    }
    std::cout << message << " [ " << file << ":" << line << ": " << function << " ]" << std::endl;
}

} // namespace AnalyzerDetail
