#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace {

using namespace Tervan::Utilities;

template <typename T>
struct ConversionCase {
    const char* text;
    T expected;
};

TEST(StringToNumberTest, UnsignedConversionsWrapLikeTheStandardOnes) {
    const ConversionCase<uint64_t> u64[] = {
        {"-1", 18446744073709551615ull}, {"18446744073709551615", 18446744073709551615ull}, {"  +42xyz", 42}};
    for (const auto& c : u64) {
        uint64_t out = 0;
        StringToUint64(out, c.text);
        EXPECT_EQ(out, c.expected) << c.text;
    }
    const ConversionCase<uint32_t> u32[] = {{"4294967296", 0}, {"12abc", 12}, {"-1", 4294967295u}};
    for (const auto& c : u32) {
        uint32_t out = 0;
        StringToUint32(out, c.text);
        EXPECT_EQ(out, c.expected) << c.text;
    }
    uint8_t u8 = 0;
    StringToUint8(u8, "300");
    EXPECT_EQ(u8, 44);
}

TEST(StringToNumberTest, SignedConversionsKeepTheLowBits) {
    int8_t i8 = 0;
    StringToInt8(i8, "200");
    EXPECT_EQ(i8, -56);
    int32_t i32 = 0;
    StringToInt32(i32, "4294967297");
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
    uint32_t u32 = 7;
    uint64_t u64 = 7;
    int32_t i32 = 7;
    int8_t i8 = 7;
    int64_t i64 = 7;
    uint8_t u8 = 7;
    double d = 7;
    float f = 7;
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
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(UtilitiesTest, LibraryFileName) {
    EXPECT_EQ(LibraryFileName("Analyzer"), "libAnalyzer.so");
    EXPECT_EQ(LibraryFileName(""), "lib.so");
}

TEST(UtfConversionTest, RoundTripsThroughUtf16Units) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, e-acute, euro, emoji
    const std::wstring wide = Utf8ToWide(text);
    ASSERT_EQ(wide.size(), 5u);  // the emoji is a surrogate pair
    EXPECT_EQ(wide[0], L'A');
    EXPECT_EQ(wide[1], wchar_t(0xE9));
    EXPECT_EQ(wide[2], wchar_t(0x20AC));
    EXPECT_EQ(wide[3], wchar_t(0xD83D));
    EXPECT_EQ(wide[4], wchar_t(0xDE00));
    EXPECT_EQ(WideToUtf8(wide), text);
    EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(UtfConversionTest, TruncatedInputKeepsWhatCameBefore) {
    EXPECT_EQ(Utf8ToWide("ab\xE2\x82"), L"ab");
    EXPECT_EQ(WideToUtf8(std::wstring{L'a', wchar_t(0xD83D)}), "a");
}

TEST(UtfConversionTest, InvalidInputThrowsRangeError) {
    try {
        Utf8ToWide("a\xFF" "b");
        FAIL();
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "wstring_convert::from_bytes");
    }
    try {
        WideToUtf8(std::wstring{wchar_t(0xDE00), L'a'});
        FAIL();
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "wstring_convert::to_bytes");
    }
}

TEST(UtilitiesTest, BracedNumberPrintsInBraces) {
    std::ostringstream out;
    out << BracedUint64{18446744073709551615ull} << BracedUint64{};
    EXPECT_EQ(out.str(), "{18446744073709551615}{0}");
}

} // namespace
