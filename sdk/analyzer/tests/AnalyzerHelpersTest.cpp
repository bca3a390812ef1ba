/*
 * Checks the helper functions and the bit, data and clock classes against worked values, mostly
 * through tables of input and expected output. Small wrappers turn buffer and file results into
 * strings so that they can be compared directly. Tests that need isolation get it from the support
 * classes: a child process for an abort, a temporary directory for files and a capture of standard
 * output for diagnostics.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "analyzer/helpers/AnalyzerHelpers.h"
#include "analyzer/helpers/BitExtractor.h"
#include "analyzer/helpers/ClockGenerator.h"
#include "analyzer/helpers/DataBuilder.h"
#include "support/ChildProcess.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"

namespace {

using AnalyzerEnums::ShiftOrder;

// The buffer is filled with 'x' so that text without a terminator would not compare equal. The
// size must be at least 1, because the result is read up to its terminator.
std::string NumberString(U64 number, DisplayBase displayBase, U32 bitCount, U32 bufferSize = 128) {
    std::vector<char> buffer(bufferSize, 'x');
    AnalyzerHelpers::GetNumberString(number, displayBase, bitCount, buffer.data(), bufferSize);
    return buffer.data();
}

// Binary mode keeps zero bytes and line ends as they are. A file that cannot be opened gives an
// empty string, so compare with expected content rather than with nothing.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(AnalyzerHelpersTest, NumberStrings) {
    struct Case {
        U64 mNumber;
        DisplayBase mBase;
        U32 mBits;
        const char* mText;
    };
    // Binary digits come in groups of four. A bit count of 0 takes as many groups as the number
    // needs (16 gives two), 6 gives a short first group, 4 cuts 0x1FF to 1111, and 200 is held to
    // 64 digits. Hexadecimal only pads: 12 bits turn A into 00A, but 8 bits still show ABC whole.
    // Ascii shows characters without a plain form as a word, an escape or a quoted number.
    const Case cases[] = {
        {5, DisplayBase::Binary, 0, "0b  0101"},
        {16, DisplayBase::Binary, 0, "0b  0001  0000"},
        {5, DisplayBase::Binary, 6, "0b  00  0101"},
        {0, DisplayBase::Binary, 0, "0b  0000"},
        {255, DisplayBase::Binary, 8, "0b  1111  1111"},
        {0x1FF, DisplayBase::Binary, 4, "0b  1111"},
        {1ull << 63, DisplayBase::Binary, 0,
         "0b  1000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000"},
        {3, DisplayBase::Binary, 200,
         "0b  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0000  0011"},
        {1234, DisplayBase::Decimal, 4, "1234"},
        {std::numeric_limits<U64>::max(), DisplayBase::Decimal, 0, "18446744073709551615"},
        {10, DisplayBase::Hexadecimal, 0, "0xA"},
        {10, DisplayBase::Hexadecimal, 12, "0x00A"},
        {2748, DisplayBase::Hexadecimal, 8, "0xABC"},
        {0, DisplayBase::Hexadecimal, 0, "0x0"},
        {0x41, DisplayBase::Ascii, 8, "A"},
        {0x2C, DisplayBase::Ascii, 8, "COMMA"},
        {0x20, DisplayBase::Ascii, 8, "' '"},
        {9, DisplayBase::Ascii, 8, "\\t"},
        {10, DisplayBase::Ascii, 8, "\\n"},
        {13, DisplayBase::Ascii, 8, "\\r"},
        {0, DisplayBase::Ascii, 8, "'0'"},
        {0x7F, DisplayBase::Ascii, 8, "'127'"},
        {0x7E, DisplayBase::Ascii, 8, "~"},
        {70000, DisplayBase::Ascii, 8, "'70000'"},
        {65, DisplayBase::AsciiHex, 8, "A (0x41)"},
        {0x2C, DisplayBase::AsciiHex, 0, "COMMA (0x2C)"},
        {65, static_cast<DisplayBase>(9), 8, ""},
    };
    // The last case casts a value to a base the helper has no text for, and expects an empty
    // string rather than leftover buffer content.
    for (const Case& c : cases) {
        EXPECT_EQ(NumberString(c.mNumber, c.mBase, c.mBits), c.mText)
            << c.mNumber << " base " << static_cast<int>(c.mBase) << " bits " << c.mBits;
    }
}

TEST(AnalyzerHelpersTest, TextIsCutToTheBufferAndAlwaysTerminated) {
    // Five bytes hold four characters and the terminator, so the cut falls after the two spaces. A
    // size of 1 leaves room for the terminator alone.
    EXPECT_EQ(NumberString(255, DisplayBase::Binary, 8, 5), "0b  ");
    EXPECT_EQ(NumberString(123456, DisplayBase::Decimal, 0, 4), "123");
    EXPECT_EQ(NumberString(7, DisplayBase::Decimal, 0, 1), "");
    // With size 0 not even a terminator may be written; a single character stands in as the buffer
    // so that a write would show.
    char untouched = 'x';
    AnalyzerHelpers::GetNumberString(7, DisplayBase::Decimal, 0, &untouched, 0);
    AnalyzerHelpers::GetTimeString(7, 0, 1, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(AnalyzerHelpersTest, TimeStrings) {
    struct Case {
        U64 mSample;
        U64 mTrigger;
        U32 mRate;
        const char* mText;
    };
    // The time is the distance from the trigger divided by the rate, with fifteen decimals: 3
    // samples at 2 per second are 1.5 seconds. A sample before the trigger must give a minus sign
    // although both inputs are unsigned.
    const Case cases[] = {
        {1000, 0, 1000000, "0.001000000000000"},
        {0, 1000, 1000000, "-0.001000000000000"},
        {500, 500, 1000, "0.000000000000000"},
        {3, 0, 2, "1.500000000000000"},
    };
    for (const Case& c : cases) {
        char text[64];
        AnalyzerHelpers::GetTimeString(c.mSample, c.mTrigger, c.mRate, text, sizeof text);
        EXPECT_STREQ(text, c.mText) << c.mSample << " - " << c.mTrigger << " at " << c.mRate;
    }
    char shortText[4];
    AnalyzerHelpers::GetTimeString(1000, 0, 1000000, shortText, sizeof shortText);
    EXPECT_STREQ(shortText, "0.0");
}

TEST(AnalyzerHelpersTest, ConvertToSignedNumber) {
    struct Case {
        U64 mNumber;
        U32 mBits;
        S64 mSigned;
    };
    // The top bit of the given width is the sign: 0x80 in 8 bits is 128 - 256 = -128, and a single
    // set bit in width 1 is -1. Width 0 has no sign bit and leaves the number as it is.
    const Case cases[] = {
        {0xFF, 8, -1},
        {0x7F, 8, 127},
        {0x80, 8, -128},
        {std::numeric_limits<U64>::max(), 64, -1},
        {1ull << 63, 64, std::numeric_limits<S64>::min()},
        {1, 1, -1},
        {0, 1, 0},
        {0x8000, 16, -32768},
        {5, 0, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnalyzerHelpers::ConvertToSignedNumber(c.mNumber, c.mBits), c.mSigned)
            << c.mNumber << " in " << c.mBits << " bits";
    }
}

TEST(AnalyzerHelpersTest, BitArithmetic) {
    EXPECT_EQ(AnalyzerHelpers::Diff32(3, 10), 7u);
    EXPECT_EQ(AnalyzerHelpers::Diff32(10, 3), 7u);
    // The largest distance needs all 32 bits, so the result has to be unsigned.
    EXPECT_EQ(AnalyzerHelpers::Diff32(0, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(AnalyzerHelpers::GetOnesCount(0), 0u);
    EXPECT_EQ(AnalyzerHelpers::GetOnesCount(0xF0F0), 8u);
    EXPECT_EQ(AnalyzerHelpers::GetOnesCount(std::numeric_limits<U64>::max()), 64u);
    EXPECT_TRUE(AnalyzerHelpers::IsEven(0));
    EXPECT_TRUE(AnalyzerHelpers::IsOdd(7));
    EXPECT_FALSE(AnalyzerHelpers::IsEven(7));
    EXPECT_FALSE(AnalyzerHelpers::IsOdd(8));
}

TEST(AnalyzerHelpersTest, ChannelsOverlapOnlyOnRealChannels) {
    const Channel one(0, 1, ChannelDataType::Digital);
    const Channel two(0, 2, ChannelDataType::Digital);
    // Two unset entries are equal but do not count as an overlap, since several optional channels
    // may be left unselected together.
    const Channel unsetTwice[] = {Channel::Unset(), Channel::Unset(), one};
    const Channel repeated[] = {one, two, one};
    // The last channel has the same index as the first but differs in its first argument, so both
    // parts must match for an overlap.
    const Channel distinct[] = {one, two, Channel(1, 1, ChannelDataType::Digital)};
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(unsetTwice, 3));
    EXPECT_TRUE(AnalyzerHelpers::DoChannelsOverlap(repeated, 3));
    // The count limits the search: the repeat sits in the third entry, so the first two alone do
    // not overlap.
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(repeated, 2));
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(distinct, 3));
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(repeated, 1));
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(repeated, 0));
}

TEST(AnalyzerHelpersTest, AdjustSimulationTargetSample) {
    // Halving the rate halves the sample number: 1000 at 10 MHz is 500 at 5 MHz. For 12 MHz below,
    // the ratio 2.4 is cut to 2 before dividing, which gives 500 and not 416.
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 10000000, 5000000), 500u);
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1001, 5000000, 5000000), 1001u);
    // Whole-number ratio of the rates first.
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 12000000, 5000000), 500u);
    // Outside the intended use: a lower sample rate is scaled exactly, a zero rate gives no samples.
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 1000000, 5000000), 5000u);
    // Multiplying by the full 4 MHz rate first would overflow 64 bits, while the scaled result
    // still fits.
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(std::numeric_limits<U64>::max() / 8, 1000000, 4000000),
              std::numeric_limits<U64>::max() / 8 * 4);
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 5000000, 0), 0u);
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 0, 5000000), 0u);
}

TEST(AnalyzerHelpersTest, AssertEndsTheProcess) {
    // The abort ends the process that calls it, so it runs in a child and the test looks at how
    // the child ended.
    const TestSupport::ChildResult result = TestSupport::RunInChildProcess([] { AnalyzerHelpers::Assert("stop"); });
    EXPECT_FALSE(result.mExited);
    EXPECT_EQ(result.mSignal, SIGABRT);
}

TEST(AnalyzerHelpersTest, FilesAreWrittenInOrderAndTruncated) {
    TestSupport::TempDirectory directory;
    const std::filesystem::path path = directory / "out.bin";
    const U8 old[] = {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
    // This content is longer than what follows, so bytes left over from it would show if opening
    // the file again did not truncate it.
    AnalyzerHelpers::SaveFile(path.string().c_str(), old, sizeof old, true);
    EXPECT_EQ(ReadFile(path), "old content");

    void* file = AnalyzerHelpers::StartFile(path.string().c_str(), true);
    // The zero byte shows that the length decides how much is written. The expected string needs
    // its explicit length of 4 for the same reason.
    const U8 first[] = {'a', 0, 'b'};
    const U8 second[] = {'c'};
    AnalyzerHelpers::AppendToFile(first, sizeof first, file);
    AnalyzerHelpers::AppendToFile(second, sizeof second, file);
    AnalyzerHelpers::EndFile(file);
    EXPECT_EQ(ReadFile(path), std::string("a\0bc", 4));
}

TEST(AnalyzerHelpersTest, FileThatCannotBeOpenedIsReportedAndItsWritesDropped) {
    TestSupport::TempDirectory directory;
    // The directory "missing" is not created, so opening the file for writing fails.
    const std::string path = (directory / "missing" / "out.txt").string();
    TestSupport::LockedStdoutCapture capture;
    void* file = AnalyzerHelpers::StartFile(path.c_str(), false);
    // The handle is not null even after the failure, so a caller may go on to append and end
    // without a check.
    ASSERT_NE(file, nullptr);
    const U8 data[] = {'x'};
    AnalyzerHelpers::AppendToFile(data, sizeof data, file);
    AnalyzerHelpers::EndFile(file);
    AnalyzerHelpers::SaveFile(path.c_str(), data, sizeof data, true);
    const auto lines = capture.LinesStartingWith("Unable to open file for writing");
    // One line comes from StartFile and one from SaveFile; appending to the failed file and ending
    // it add none.
    ASSERT_EQ(lines.size(), 2u) << capture.Text();
    EXPECT_NE(lines[0].find(path), std::string::npos);
    EXPECT_NE(lines[0].find(" [ "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The count may be larger than the number of bits, which lets a test read past the end.
std::vector<BitState> ExtractBits(U64 value, ShiftOrder order, U32 bits, int count) {
    BitExtractor extractor(value, order, bits);
    std::vector<BitState> states;
    for (int i = 0; i < count; ++i) {
        states.push_back(extractor.GetNextBit());
    }
    return states;
}

TEST(BitExtractorTest, ReadsBitsInEitherOrder) {
    constexpr BitState H = BitState::High;
    constexpr BitState L = BitState::Low;
    // Least significant first reads 1, 1, 0, 1 from 0b1011; the other order reads the same bits
    // from bit 3 down.
    EXPECT_EQ(ExtractBits(0b1011, ShiftOrder::LsbFirst, 4, 4), (std::vector<BitState>{H, H, L, H}));
    EXPECT_EQ(ExtractBits(0b1011, ShiftOrder::MsbFirst, 4, 4), (std::vector<BitState>{H, L, H, H}));
    // Every order other than least significant first reads from the top.
    EXPECT_EQ(ExtractBits(0b1011, static_cast<ShiftOrder>(5), 4, 4), (std::vector<BitState>{H, L, H, H}));
    EXPECT_EQ(ExtractBits(1ull << 63, ShiftOrder::MsbFirst, 64, 2), (std::vector<BitState>{H, L}));
    // Past the last bit every bit reads low.
    EXPECT_EQ(ExtractBits(0b1, ShiftOrder::MsbFirst, 1, 3), (std::vector<BitState>{H, L, L}));
}

TEST(DataBuilderTest, AssemblesWhatTheExtractorTookApart) {
    for (const ShiftOrder order : {ShiftOrder::LsbFirst, ShiftOrder::MsbFirst}) {
        for (const U64 value : {0x0ull, 0xA5ull, 0x1FFull, 0x8000000000000001ull}) {
            // Nine bits hold the values up to 0x1FF; the last value has bit 63 set and needs the
            // full width.
            const U32 bits = value > 0x1FF ? 64 : 9;
            BitExtractor extractor(value, order, bits);
            // A leftover value in the target shows that Reset clears it before the first bit
            // arrives.
            U64 built = 12345;
            DataBuilder builder;
            builder.Reset(&built, order, bits);
            EXPECT_EQ(built, 0u);
            for (U32 i = 0; i < bits; ++i) {
                builder.AddBit(extractor.GetNextBit());
            }
            EXPECT_EQ(built, value) << "order " << static_cast<int>(order);
        }
    }
}

TEST(DataBuilderTest, CopiesShareTheirPosition) {
    U64 built = 0;
    DataBuilder builder;
    builder.Reset(&built, ShiftOrder::LsbFirst, 8);
    // The two bits go in through different objects and land in positions 0 and 1. With separate
    // positions both would land in bit 0 and give 1.
    DataBuilder copy(builder);
    builder.AddBit(BitState::High);
    copy.AddBit(BitState::High);
    EXPECT_EQ(built, 0b11u);
}

TEST(ClockGeneratorTest, CarriesTheFractionOfASample) {
    ClockGenerator clock;
    // One step is 10 / 3 samples. The running totals 3.33, 6.67 and 10 are cut to 3, 6 and 10, so
    // the steps are 3, 3 and 4. Three steps in one call cover 10 samples as well.
    clock.Init(3, 10);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1), 3u);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1), 3u);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1), 4u);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(3), 10u);
}

TEST(ClockGeneratorTest, AdvancesByTimeWithoutDrift) {
    ClockGenerator clock;
    clock.Init(1000, 3000);
    U64 total = 0;
    // Each step is shorter than one sample, so a generator that dropped the fraction on every call
    // would end at 0.
    for (int i = 0; i < 1000; ++i) {
        total += clock.AdvanceByTimeS(1.0 / 7000.0);
    }
    // 1000 steps of 3/7 sample: 428 whole samples, never more.
    EXPECT_EQ(total, 428u);
    clock.Init(1000, 3000);
    // A time step depends on the sample rate alone: 0.01 seconds at 3000 samples per second are
    // 30.
    EXPECT_EQ(clock.AdvanceByTimeS(0.01), 30u);
}

TEST(ClockGeneratorTest, UnusableStepsGiveNoSamples) {
    ClockGenerator clock;
    // A frequency of 0 has no usable period, and the step must come out as 0 rather than as a
    // division by zero.
    clock.Init(0, 1000);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1), 0u);
    clock.Init(100, 1000);
    // A negative step gives nothing and leaves no debt: the next one is still the full 1000 / 100
    // = 10 samples.
    EXPECT_EQ(clock.AdvanceByHalfPeriod(-1), 0u);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1), 10u);
}

} // namespace
