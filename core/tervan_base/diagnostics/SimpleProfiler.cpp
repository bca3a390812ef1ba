/*
 * Collects raw clock stamps while the work runs and turns them into text only for the report, so
 * that formatting adds nothing to the timed steps.
 */
#include "tervan_base/diagnostics/SimpleProfiler.h"

#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <chrono>
#include <iomanip>
#include <sstream>

namespace Tervan {

namespace {

// The start stamp takes one of these, which leaves room for 1023 marks.
constexpr size_t kReservedStamps = 1024;

int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double Milliseconds(int64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

} // namespace

SimpleProfiler::SimpleProfiler(bool print) : mPrint(print) {
    mStamps.reserve(kReservedStamps);
    mStamps.push_back(NowNanoseconds());
}

SimpleProfiler::~SimpleProfiler() {
    if (mPrint) {
        // One text, so that the lines of a report stay together.
        DiagnosticLineWriter::WriteLines(FormatReport(mStamps));
    }
}

void SimpleProfiler::Mark() {
    mStamps.push_back(NowNanoseconds());
}

std::string SimpleProfiler::FormatReport(const std::vector<int64_t>& stamps) {
    std::ostringstream report;
    report << "SimpleProfiler ****\n";
    // Starts at 1, since a step needs a stamp before it: an empty vector or a lone start gives
    // just the header. Stamps 0, 2000000 and 5000000 give 2ms (2ms), then 3ms (5ms).
    for (size_t i = 1; i < stamps.size(); ++i) {
        report << "{" << std::setw(3) << i << "} " << std::setw(10) << Milliseconds(stamps[i] - stamps[i - 1])
               << "ms  (" << Milliseconds(stamps[i] - stamps[0]) << "ms)\n";
    }
    return report.str();
}

} // namespace Tervan
