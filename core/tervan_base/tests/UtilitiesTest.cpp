/*
 * Tests free-standing helpers for number parsing, process and library file names, conversion
 * between UTF-8 and UTF-16 units, UTF-8 validation and printing. The parsing tests fix two
 * behaviours callers can depend on: values too large for a narrow type lose their high bits
 * silently, while text without a number or beyond the 64-bit range throws and leaves the output
 * untouched. The text tests separate input that is cut short, which converts up to the cut, from
 * input that is invalid, which throws. Validation is stricter and rejects both.
 */
#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace {

using namespace Tervan::Utilities;

// The text doubles as the label printed when a comparison fails.
template <typename T>
struct ConversionCase {
    const char* text;
    T expected;
};

TEST(StringToNumberTest, UnsignedConversionsWrapLikeTheStandardOnes) {
    // A minus sign wraps around 2^64, leading spaces and a plus sign are skipped, and parsing
    // stops at the first character that is not a digit.
    const ConversionCase<uint64_t> u64[] = {
        {"-1", 18446744073709551615ull}, {"18446744073709551615", 18446744073709551615ull}, {"  +42xyz", 42}};
    for (const auto& c : u64) {
        uint64_t out = 0;
        StringToUint64(out, c.text);
        EXPECT_EQ(out, c.expected) << c.text;
    }
    // 4294967296 is 2^32, whose low 32 bits are 0.
    const ConversionCase<uint32_t> u32[] = {{"4294967296", 0}, {"12abc", 12}, {"-1", 4294967295u}};
    for (const auto& c : u32) {
        uint32_t out = 0;
        StringToUint32(out, c.text);
        EXPECT_EQ(out, c.expected) << c.text;
    }
    uint8_t u8 = 0;
    StringToUint8(u8, "300");
    // 300 - 256 = 44.
    EXPECT_EQ(u8, 44);
}

TEST(StringToNumberTest, SignedConversionsKeepTheLowBits) {
    int8_t i8 = 0;
    StringToInt8(i8, "200");
    // 200 does not fit in a signed byte, and its low eight bits read as 200 - 256 = -56.
    EXPECT_EQ(i8, -56);
    int32_t i32 = 0;
    StringToInt32(i32, "4294967297");
    // 4294967297 is 2^32 + 1, which leaves 1 in the low 32 bits.
    EXPECT_EQ(i32, 1);
    StringToInt32(i32, "\t-17 rest");
    EXPECT_EQ(i32, -17);
    int64_t i64 = 0;
    StringToInt64(i64, "-9223372036854775808");
    EXPECT_EQ(i64, INT64_MIN);
    double d = 0;
    StringToDouble(d, "2.5e3");
    EXPECT_EQ(d, 2500.0);
    float f = 0;
    StringToFloat(f, "0.5");
    EXPECT_EQ(f, 0.5f);
}

// Each conversion fails with its standard error, named after the 64-bit Linux conversion, and leaves the output.
TEST(StringToNumberTest, FailuresNameTheConversionAndLeaveTheOutput) {
    struct Case {
        const char* what;
        std::function<void()> convert;
        bool outOfRange;
        const char* message;
    };
    // A starting value of 7 makes a stray write visible, including a write of zero.
    uint32_t u32 = 7;
    uint64_t u64 = 7;
    int32_t i32 = 7;
    int8_t i8 = 7;
    int64_t i64 = 7;
    uint8_t u8 = 7;
    double d = 7;
    float f = 7;
    // The range limit is that of the 64-bit conversion, not of the target type: a uint32 fails at
    // 2^64, although 2^32 merely wraps. The expected message is the name of the standard function
    // that failed.
    const Case cases[] = {
        {"uint32 letters", [&] { StringToUint32(u32, "abc"); }, false, "stoul"},
        {"uint32 above 64 bits", [&] { StringToUint32(u32, "18446744073709551616"); }, true, "stoul"},
        {"uint8 empty", [&] { StringToUint8(u8, ""); }, false, "stoul"},
        {"uint64 letters", [&] { StringToUint64(u64, "x1"); }, false, "stoull"},
        {"int32 above 64 bits", [&] { StringToInt32(i32, "9223372036854775808"); }, true, "stol"},
        {"int8 letters", [&] { StringToInt8(i8, "-"); }, false, "stol"},
        {"int64 above range", [&] { StringToInt64(i64, "9223372036854775808"); }, true, "stoll"},
        {"double letters", [&] { StringToDouble(d, "e5"); }, false, "stod"},
        {"float above range", [&] { StringToFloat(f, "1e39"); }, true, "stof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.convert();
            ADD_FAILURE() << "no error";
        } catch (const std::out_of_range& error) {
            EXPECT_TRUE(c.outOfRange);
            EXPECT_STREQ(error.what(), c.message);
        } catch (const std::invalid_argument& error) {
            EXPECT_FALSE(c.outOfRange);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Checked once after all the cases, so no failing conversion may have written to its output.
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(u64, 7u);
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(i8, 7);
    EXPECT_EQ(i64, 7);
    EXPECT_EQ(u8, 7);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(f, 7);
}

TEST(UtilitiesTest, RunningProcessPathIsThisProgram) {
    const auto path = GetRunningProcessPath();
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    // On Linux /proc/self/exe is a symbolic link to the executable of the process that reads it.
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(UtilitiesTest, LibraryFileName) {
    EXPECT_EQ(LibraryFileName("Analyzer"), "libAnalyzer.so");
    EXPECT_EQ(LibraryFileName(""), "lib.so");
}

TEST(UtfConversionTest, RoundTripsThroughUtf16Units) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, e-acute, euro, emoji
    const std::wstring wide = Utf8ToWide(text);
    // The ten UTF-8 bytes, 1 + 2 + 3 + 4, become 1 + 1 + 1 + 2 units. Each wchar_t holds one
    // UTF-16 unit, even where the type is wide enough for a whole code point.
    ASSERT_EQ(wide.size(), 5u);  // the emoji is a surrogate pair
    EXPECT_EQ(wide[0], L'A');
    EXPECT_EQ(wide[1], wchar_t(0xE9));
    EXPECT_EQ(wide[2], wchar_t(0x20AC));
    // The emoji is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D are added to
    // 0xD800 and whose lower ten bits 0x200 to 0xDC00.
    EXPECT_EQ(wide[3], wchar_t(0xD83D));
    EXPECT_EQ(wide[4], wchar_t(0xDE00));
    EXPECT_EQ(WideToUtf8(wide), text);
    EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(UtfConversionTest, TruncatedInputKeepsWhatCameBefore) {
    // E2 opens a three-byte sequence but only two bytes are there; the unfinished part is dropped
    // without an error.
    EXPECT_EQ(Utf8ToWide("ab\xE2\x82"), L"ab");
    // The same for a high surrogate at the end with no low one after it.
    EXPECT_EQ(WideToUtf8(std::wstring{L'a', wchar_t(0xD83D)}), "a");
}

TEST(UtfConversionTest, InvalidInputThrowsRangeError) {
    try {
        // The literal is split because `b` is a hex digit and would otherwise be read as part of
        // the escape.
        Utf8ToWide("a\xFF" "b");
        FAIL();
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "wstring_convert::from_bytes");
    }
    try {
        // A low surrogate with no high one before it is an error, not a cut.
        WideToUtf8(std::wstring{wchar_t(0xDE00), L'a'});
        FAIL();
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "wstring_convert::to_bytes");
    }
}

TEST(Utf8ValidationTest, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* name;
        // A std::string and not a plain pointer, so the case with a zero byte keeps its full
        // length of 3.
        std::string text;
        bool valid;
    };
    // Many cases sit on the two sides of a limit. ED 9F BF is U+D7FF and valid, while ED A0 80
    // would be the surrogate U+D800; F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be one above
    // it. Overlong forms spell a code point in more bytes than it needs.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII longer than a word", "the quick brown fox, 0123456789", true},
        {"zero byte", std::string("a\0b", 3), true},
        {"two bytes, lowest", "\xC2\x80", true},
        {"three bytes, lowest", "\xE0\xA0\x80", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"first after the surrogates", "\xEE\x80\x80", true},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", true},
        {"after a run of ASCII", "abcdefghijklmnop\xE2\x82\xAC", true},
        {"lone continuation", "\x80", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong two bytes, C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xB0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"cut at the end", "abc\xE2\x82", false},
        {"missing continuation", "\xE2\x28\xA1", false},
        {"bad byte behind eight ASCII bytes", "abcdefgh\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
    }
    // Index 1 is the lead byte of a three-byte sequence; index 2 is a continuation byte, where no
    // sequence can start, hence 0.
    EXPECT_EQ(Utf8SequenceLength("a\xE2\x82\xAC", 1), 3u);
    EXPECT_EQ(Utf8SequenceLength("a\xE2\x82\xAC", 2), 0u);
}

TEST(UtilitiesTest, BracedNumberPrintsInBraces) {
    std::ostringstream out;
    out << BracedUint64{18446744073709551615ull} << BracedUint64{};
    EXPECT_EQ(out.str(), "{18446744073709551615}{0}");
}

} // namespace
