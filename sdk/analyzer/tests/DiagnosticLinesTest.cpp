// Where the library's diagnostic lines go: to the sink the host library set, with their source location, or else
// straight to standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/detail/DiagnosticLines.h"
#include "analyzer/helpers/AnalyzerHelpers.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"

namespace DiagnosticLinesTesting {

// One line as the host's sink took it.
struct SunkLine {
    std::string mMessage;
    std::string mFunction;
    std::string mFile;
    int64_t mLine = 0;
};

std::mutex gSunkMutex; // guards gSunk
std::vector<SunkLine> gSunk;

void Sink(std::string_view message, std::string_view function, std::string_view file, int64_t line) {
    std::lock_guard lock(gSunkMutex);
    gSunk.push_back({std::string(message), std::string(function), std::string(file), line});
}

// The host's sink set while this lives, the lines it takes kept.
class HostSink {
public:
    HostSink() {
        std::lock_guard lock(gSunkMutex);
        gSunk.clear();
        AnalyzerDetail::SetDiagnosticLineSink(&Sink);
    }
    ~HostSink() { AnalyzerDetail::SetDiagnosticLineSink(nullptr); }
    HostSink(const HostSink&) = delete;
    HostSink& operator=(const HostSink&) = delete;

    std::vector<SunkLine> Lines() const {
        std::lock_guard lock(gSunkMutex);
        return gSunk;
    }
};

struct Report {
    const char* mName;
    std::function<void(const std::string& unopenable)> mMake;
    std::string mMessageStart;
    std::string mFile;
    std::string mFunction;
};

std::vector<Report> Reports() {
    return {
        {"a file that cannot be opened",
         [](const std::string& unopenable) {
             AnalyzerHelpers::EndFile(AnalyzerHelpers::StartFile(unopenable.c_str(), false));
         },
         "Unable to open file for writing, its writes are dropped: ", "sdk/analyzer/helpers/AnalyzerHelpers.cpp",
         "AnalyzerHelpers::StartFile"},
        {"a descriptor past a group's room",
         [](const std::string&) {
             SimulationChannelDescriptorGroup group;
             for (U32 i = 0; i <= SimulationChannelDescriptorGroup::kCapacity; ++i) {
                 Channel channel(0, i, ChannelDataType::Digital);
                 group.Add(channel, 1000, BitState::Low);
             }
         },
         "A simulation channel group holds at most 128 descriptors; the descriptor for channel 128 was not added",
         "sdk/analyzer/simulation/SimulationChannelDescriptorGroup.cpp", "SimulationChannelDescriptorGroup::Add"},
    };
}

TEST(DiagnosticLinesTest, GoToTheHostsSinkWithTheirLocation) {
    TestSupport::TempDirectory directory;
    const std::string unopenable = (directory / "missing" / "out.txt").string();
    for (const Report& report : Reports()) {
        SCOPED_TRACE(report.mName);
        TestSupport::LockedStdoutCapture capture;
        std::vector<SunkLine> lines;
        {
            HostSink sink;
            report.mMake(unopenable);
            lines = sink.Lines();
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].mMessage.starts_with(report.mMessageStart)) << lines[0].mMessage;
        EXPECT_TRUE(lines[0].mFile.ends_with(report.mFile)) << lines[0].mFile;
        EXPECT_NE(lines[0].mFunction.find(report.mFunction), std::string::npos) << lines[0].mFunction;
        EXPECT_GT(lines[0].mLine, 0);
        // Nothing of it on standard output.
        EXPECT_EQ(capture.Text(), "");
    }
}

TEST(DiagnosticLinesTest, GoStraightToStandardOutputWithoutASink) {
    TestSupport::TempDirectory directory;
    const std::string unopenable = (directory / "missing" / "out.txt").string();
    for (const Report& report : Reports()) {
        SCOPED_TRACE(report.mName);
        TestSupport::LockedStdoutCapture capture;
        report.mMake(unopenable);
        // Written before the call returned.
        const std::vector<std::string> lines = capture.LinesStartingWith(report.mMessageStart);
        ASSERT_EQ(lines.size(), 1u) << capture.Text();
        EXPECT_NE(lines[0].find(" [ " + report.mFile + ":"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(report.mFunction), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" ]")) << lines[0];
    }
}

} // namespace DiagnosticLinesTesting
