// Where the library's diagnostic lines go: to the sink the host library set, with their source location, or else
// straight to standard output; and a plug-in's text on them, escaped the one way wherever they go.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/detail/DiagnosticLines.h"
#include "analyzer/helpers/AnalyzerHelpers.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"
#include "tervan_base/diagnostics/Assert.h"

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

// Where a line goes: a sink that keeps the messages, the host's own sink (its diagnostic writer), or no sink.
enum class LineOutput { KeptMessage, HostSink, NoSink };

// The lines of standard output (or the messages a sink took) that StartFile writes for `path`.
std::vector<std::string> UnopenableFileLines(LineOutput output, const std::string& path) {
    TestSupport::LockedStdoutCapture capture;
    std::vector<std::string> lines;
    if (output == LineOutput::KeptMessage) {
        HostSink sink;
        AnalyzerHelpers::EndFile(AnalyzerHelpers::StartFile(path.c_str(), false));
        for (const SunkLine& line : sink.Lines()) {
            lines.push_back(line.mMessage);
        }
        EXPECT_EQ(capture.Text(), "");
        return lines;
    }
    if (output == LineOutput::HostSink) {
        AnalyzerDetail::SetDiagnosticLineSink(&Tervan::LogMessage);
    }
    AnalyzerHelpers::EndFile(AnalyzerHelpers::StartFile(path.c_str(), false));
    AnalyzerDetail::SetDiagnosticLineSink(nullptr);
    // Every line, so that one the path forged would show.
    const std::string text = capture.Text();
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(begin, text.size()) << "a line left unended: " << text;
    return lines;
}

TEST(DiagnosticLinesTest, APluginsTextCanNeitherForgeNorBlurALine) {
    TestSupport::TempDirectory directory;
    const std::string folder = (directory / "missing").string() + "/";
    // A path the plug-in gave, and how the line quotes it: a quote, a backslash, a line end, and the two characters a
    // line end becomes, which must read differently.
    const struct {
        const char* mName;
        std::string mPath;
        std::string mQuoted;
    } cases[] = {
        {"a quote", R"(say "hi".txt)", R"(say \"hi\".txt)"},
        {"a backslash", R"(back\slash.txt)", R"(back\\slash.txt)"},
        {"a line end", "seq-1\nFORGED: next", R"(seq-1\nFORGED: next)"},
        {"a backslash and an n", R"(seq-1\nFORGED: next)", R"(seq-1\\nFORGED: next)"},
        {"all of them", "seq-00000201-\"q\"-back\\slash\nFORGED: next",
         R"(seq-00000201-\"q\"-back\\slash\nFORGED: next)"},
    };
    const std::string start = "Unable to open file for writing, its writes are dropped: ";
    const std::pair<const char*, LineOutput> outputs[] = {
        {"the message a sink takes", LineOutput::KeptMessage},
        {"the host's sink", LineOutput::HostSink},
        {"no sink", LineOutput::NoSink},
    };
    for (const auto& [outputName, output] : outputs) {
        for (const auto& entry : cases) {
            SCOPED_TRACE(std::string(entry.mName) + ", " + outputName);
            const std::vector<std::string> lines = UnopenableFileLines(output, folder + entry.mPath);
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            const std::string quoted = start + folder + entry.mQuoted + ": No such file or directory";
            EXPECT_TRUE(lines[0].starts_with(quoted)) << lines[0] << "\nexpected it to start with\n" << quoted;
            if (output == LineOutput::KeptMessage) {
                EXPECT_EQ(lines[0], quoted);
            } else {
                EXPECT_TRUE(lines[0].ends_with(" ]")) << lines[0];
            }
        }
    }
}

} // namespace DiagnosticLinesTesting
