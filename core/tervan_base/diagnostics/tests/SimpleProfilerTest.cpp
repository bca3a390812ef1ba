/*
 * Pins the report text of SimpleProfiler in two ways. Fixed nanosecond stamps go straight to
 * FormatReport and its output is compared exactly, while the last two tests run a real profiler
 * under a StdoutCapture. Real stamps differ from run to run, so there the text is taken apart and
 * its shape and numbering are checked instead of its times. The inner blocks end the profiler's
 * life before the capture is read, because the destructor does the printing.
 */
#include "support/ChildProcess.h"
#include "tervan_base/diagnostics/SimpleProfiler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Tervan::SimpleProfiler;

constexpr int64_t kStart = 1'700'000'000'123'456'789; // a realistic epoch time in nanoseconds
constexpr int64_t kMs = 1'000'000;

TEST(SimpleProfilerTest, ReportShowsStepAndSinceStartTimesInPaddedFields) {
    // The first stamp is the start and gets no line. The marks lie 1.5 ms and 4 ms after it, so
    // the second step is 4 - 1.5 = 2.5 ms.
    EXPECT_EQ(SimpleProfiler::FormatReport({kStart, kStart + 3 * kMs / 2, kStart + 4 * kMs}),
              "SimpleProfiler ****\n"
              "{  1}        1.5ms  (1.5ms)\n"
              "{  2}        2.5ms  (4ms)\n");
}

TEST(SimpleProfilerTest, ReportWritesMillisecondsInDefaultNotation) {
    // One mark makes step and time since start equal, so both fields show the same number:
    // 12'345'678'901 ns is 12345.678901 ms, cut to six digits as 12345.7.
    const struct {
        int64_t step;
        const char* line;
    } cases[] = {
        {0, "{  1}          0ms  (0ms)\n"},
        {1234, "{  1}   0.001234ms  (0.001234ms)\n"},
        {12'345'678'901, "{  1}    12345.7ms  (12345.7ms)\n"},
        // Six significant digits at most; a wider number is not cut to the field.
        {1'234'567'000'000, "{  1} 1.23457e+06ms  (1.23457e+06ms)\n"},
        {-2 * kMs, "{  1}         -2ms  (-2ms)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(SimpleProfiler::FormatReport({kStart, kStart + c.step}),
                  std::string("SimpleProfiler ****\n") + c.line);
    }
}

TEST(SimpleProfilerTest, ReportWithoutMarksIsTheHeaderOnly) {
    EXPECT_EQ(SimpleProfiler::FormatReport({kStart}), "SimpleProfiler ****\n");
}

TEST(SimpleProfilerTest, StepNumbersWidenPastThreeDigits) {
    std::vector<int64_t> stamps;
    // 1001 stamps make 1000 steps of 1 ms, enough to see the number field go from two to four
    // digits.
    for (int64_t i = 0; i <= 1000; ++i) {
        stamps.push_back(kStart + i * kMs);
    }
    const std::string report = SimpleProfiler::FormatReport(stamps);
    EXPECT_NE(report.find("\n{ 99}          1ms  (99ms)\n{100}          1ms  (100ms)\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n{1000}          1ms  (1000ms)\n"));
}

// Whether `text` is a number in the stream's notation with nothing else but leading spaces.
bool IsNumber(const std::string& text) {
    std::istringstream stream(text);
    double value = 0;
    // Reading the number must leave nothing behind: "1.5x" stops at the x and fails the end test.
    return static_cast<bool>(stream >> value) && stream.peek() == std::char_traits<char>::eof();
}

// The destructor writes the report of the real stamps to standard output, with no location appended.
TEST(SimpleProfilerTest, PrintingProfilerWritesItsReportWhenDestroyed) {
    TestSupport::StdoutCapture capture;
    {
        SimpleProfiler profiler(true);
        // More than 999 marks, so that four-digit numbers occur in the printed report too.
        for (int i = 0; i < 1100; ++i) {
            profiler.Mark();
        }
        EXPECT_EQ(capture.Text(), "");
    }
    const std::string report = capture.Text();
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    std::istringstream lines(report);
    std::string text;
    ASSERT_TRUE(std::getline(lines, text));
    EXPECT_EQ(text, "SimpleProfiler ****");
    int count = 0;
    while (std::getline(lines, text)) {
        SCOPED_TRACE(text);
        ++count;
        // "{" number "} " step "ms  (" since-start "ms)", the number at least 3 wide and the step at least 10.
        const size_t numberEnd = text.find("} ");
        const size_t stepEnd = text.find("ms  (");
        ASSERT_TRUE(text.starts_with("{") && text.ends_with("ms)"));
        ASSERT_NE(numberEnd, std::string::npos);
        ASSERT_NE(stepEnd, std::string::npos);
        const std::string number = text.substr(1, numberEnd - 1);
        const std::string step = text.substr(numberEnd + 2, stepEnd - numberEnd - 2);
        // Skips the 5 characters of "ms  (" and leaves out the 3 of the closing "ms)", hence 8 in
        // the length.
        const std::string sinceStart = text.substr(stepEnd + 5, text.size() - stepEnd - 8);
        EXPECT_GE(number.size(), 3u);
        EXPECT_EQ(std::stoi(number), count);
        EXPECT_GE(step.size(), 10u);
        EXPECT_TRUE(IsNumber(step));
        EXPECT_TRUE(IsNumber(sinceStart));
    }
    EXPECT_EQ(count, 1100);
}

TEST(SimpleProfilerTest, SilentProfilerWritesNothing) {
    TestSupport::StdoutCapture capture;
    {
        SimpleProfiler profiler(false);
        profiler.Mark();
        profiler.Mark();
    }
    EXPECT_EQ(capture.Text(), "");
}

} // namespace
