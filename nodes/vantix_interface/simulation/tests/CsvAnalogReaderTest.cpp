/*
 * Checks how lines of text become 16-bit samples and how numbered files are loaded into channels.
 * A line's number is multiplied by 1.33 x 2048, truncated toward zero and clamped to -2048 to
 * 2047. The directory and the loaded channels belong to the reader's static functions and so are
 * shared by all tests in the process; tests that change the directory put the former one back.
 * Tests that look at reports capture standard output before they load.
 */
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"
#include "vantix_interface/simulation/CsvAnalogReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binary mode writes '\n' and '\r' unchanged on every platform, which the line end cases rely on.
// The stream closes on return, so the text is in the file before the reader opens it.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// Points the reader at a directory for one test.
class CsvDirectory {
public:
    // Members are initialized in declaration order, so the temporary directory exists and the
    // former setting is saved before the body changes it.
    CsvDirectory() : mPrevious(CsvAnalogReader::GetDirectory()) { CsvAnalogReader::SetDirectory(mDirectory.Path()); }
    // The destructor body runs before the members are destroyed, so the reader no longer points at
    // the temporary directory when that goes away.
    ~CsvDirectory() { CsvAnalogReader::SetDirectory(mPrevious); }
    std::filesystem::path operator/(const std::string& name) const { return mDirectory / name; }

private:
    TestSupport::TempDirectory mDirectory;
    std::string mPrevious;
};

TEST(CsvAnalogReaderTest, EachLineGivesOneSampleFromTheValueAfterItsSeparator) {
    TestSupport::TempDirectory directory;
    // The factor is 1.33 x 2048 = 2723.84, so 0.25 gives 680.96, cut to 680. The value starts
    // after the first ',' and, if a space follows later in the line, after that space.
    const struct {
        const char* mLine;
        S16 mSample;
    } cases[] = {
        {"0.5, 1.0", 2047},   // the text after the space: 1.0 x 1.33 x 2048 = 2723.84, clamped
        {"0.1,-0.5", -1361},  // -1361.92 truncated toward zero
        {"0.25", 680},        // no separator: the whole line
        {"", 0},              // an empty line still counts
        {"0.2,0.1", 272},     // 272.384
        {"0.3, -2.0", -2048}, // clamped below
        {"time,volts", 0},    // no number
        {"1,2, 3", 2047},     // the first space after the first ',' starts the value: 3
        {"  0.5", 1361},      // leading white space is skipped
        {"0.4\r", 1089},      // a Windows line end: what follows the number is ignored
    };
    // All cases share one file, so a line that gave no sample or two would shift the ones after
    // it.
    std::string text;
    for (const auto& c : cases) {
        text += c.mLine;
        text += '\n';
    }
    WriteFile(directory / "values.csv", text);
    const std::vector<S16> samples = CsvAnalogReader::ReadFile((directory / "values.csv").string());
    // The loop below indexes the cases by sample, so a wrong count must stop the test here.
    ASSERT_EQ(samples.size(), std::size(cases));
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i], cases[i].mSample) << "line \"" << cases[i].mLine << '"';
    }
}

TEST(CsvAnalogReaderTest, ALastLineWithoutLineEndCountsAndTheEmptyRestAfterOneDoesNot) {
    TestSupport::TempDirectory directory;
    // A '\n' ends a line instead of starting one: two values give two samples with or without the
    // last '\n', and two bare line ends give two zeros.
    WriteFile(directory / "open.csv", "0.25\n0.25");
    WriteFile(directory / "closed.csv", "0.25\n0.25\n");
    WriteFile(directory / "blank.csv", "\n\n");
    EXPECT_THAT(CsvAnalogReader::ReadFile((directory / "open.csv").string()), ElementsAre(680, 680));
    EXPECT_THAT(CsvAnalogReader::ReadFile((directory / "closed.csv").string()), ElementsAre(680, 680));
    EXPECT_THAT(CsvAnalogReader::ReadFile((directory / "blank.csv").string()), ElementsAre(0, 0));

    // LoadFile appends to what the vector already holds, unlike ReadFile, which returns a new one.
    std::vector<S16> appended{7};
    CsvAnalogReader::LoadFile((directory / "open.csv").string(), appended);
    EXPECT_THAT(appended, ElementsAre(7, 680, 680));
}

TEST(CsvAnalogReaderTest, AFileThatCannotBeOpenedIsReportedAndAddsNothing) {
    TestSupport::TempDirectory directory;
    TestSupport::LockedStdoutCapture capture;
    std::vector<S16> samples{1, 2};
    CsvAnalogReader::LoadFile((directory / "missing.csv").string(), samples);
    EXPECT_THAT(samples, ElementsAre(1, 2));
    EXPECT_THAT(capture.LinesStartingWith("Error opening analog file"), testing::SizeIs(1));
}

TEST(CsvAnalogReaderTest, LoadFilesNumbersFilesFromOneAndChannelsFromZero) {
    CsvDirectory directory;
    WriteFile(directory / "ch1.csv", "0.25\n0.5\n");
    WriteFile(directory / "ch2.csv", "0.1,-0.5");
    TestSupport::LockedStdoutCapture capture;
    // The result is 1 although ch3.csv is missing, and again for one file and for none below, so
    // it is not the number of files loaded.
    EXPECT_EQ(CsvAnalogReader::LoadFiles(3), 1u);

    EXPECT_THAT(CsvAnalogReader::GetSamples(0), ElementsAre(680, 1361));
    EXPECT_THAT(CsvAnalogReader::GetSamples(1), ElementsAre(-1361));
    // ch3.csv is missing: its channel is loaded empty, after the report.
    EXPECT_THAT(CsvAnalogReader::GetSamples(2), IsEmpty());
    // A channel number beyond those loaded gives an empty recording as well.
    EXPECT_THAT(CsvAnalogReader::GetSamples(40), IsEmpty());
    const std::string text = capture.Text();
    const size_t first = text.find("AnalogFile 0 loaded! [ ");
    const size_t second = text.find("AnalogFile 1 loaded! [ ");
    const size_t missing = text.find("Error opening analog file [ ");
    const size_t third = text.find("AnalogFile 2 loaded! [ ");
    // A text that is not found gives npos, the largest size_t. Once the last position is known to
    // be real, the chain of strict comparisons also proves that the three before it were found.
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, missing);
    EXPECT_LT(missing, third);

    // Loading again replaces what a channel held.
    WriteFile(directory / "ch1.csv", "0.2,0.1\n");
    // Channel 0 held two samples; had the new one been appended, three would be left.
    EXPECT_EQ(CsvAnalogReader::LoadFiles(1), 1u);
    EXPECT_THAT(CsvAnalogReader::GetSamples(0), ElementsAre(272));
    EXPECT_EQ(CsvAnalogReader::LoadFiles(0), 1u);
}

TEST(CsvAnalogReaderTest, WrappedSamplesRepeatTheRecording) {
    const std::vector<S16> samples{10, 20, 30};
    EXPECT_EQ(CsvAnalogReader::GetSampleWrapped(samples, 0), 10);
    EXPECT_EQ(CsvAnalogReader::GetSampleWrapped(samples, 4), 20);
    // The sample number is past the signed 32-bit range: 3,000,000,002 modulo 3 is 2, the third
    // sample. An empty recording gives 0, as there is no length to divide by.
    EXPECT_EQ(CsvAnalogReader::GetSampleWrapped(samples, 3'000'000'002ULL), 30);
    EXPECT_EQ(CsvAnalogReader::GetSampleWrapped({}, 5), 0);
}

TEST(CsvAnalogReaderTest, TheDirectoryEndsWithASeparator) {
    const std::string previous = CsvAnalogReader::GetDirectory();
    EXPECT_FALSE(previous.empty());
    EXPECT_EQ(previous.back(), '/');
    // The test does not create this directory: what counts is the stored text, which gains the
    // missing '/'.
    CsvAnalogReader::SetDirectory("/tmp/recordings");
    EXPECT_EQ(CsvAnalogReader::GetDirectory(), "/tmp/recordings/");
    CsvAnalogReader::SetDirectory(previous);
}

} // namespace
