/*
 * Feeds single record lines to the hex parser and checks the address, length, data and end flag it
 * reports, for classic and extended records. Parse wraps the call and copies out the data;
 * FailureOf runs Parse in a child process, because a malformed record trips an assertion that ends
 * the process, and returns the printed text. The last test calls the digit converter directly, at
 * and beyond its buffer limit.
 */
#include "support/ChildProcess.h"
#include "vantix_interface/usb/HexFileHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Parsed {
    bool mEnd = false;
    // A marker value, so that a test can tell a field the parser wrote from one it left alone.
    U32 mAddress = 0xDEADBEEF;
    U32 mLength = 0xDEADBEEF;
    std::vector<U8> mData;
};

Parsed Parse(const std::string& line, U32 maxBufferSize, bool extended) {
    Parsed parsed;
    // The buffer is always large enough for the biggest record, while the parser is told
    // maxBufferSize. A test can thus announce a limit of 2 bytes without the real buffer being
    // that small.
    std::vector<U8> buffer(4096, 0xEE);
    parsed.mEnd = HexFileHelper::GetDataFromHexFileString(line, maxBufferSize, &parsed.mAddress, buffer.data(),
                                                          &parsed.mLength, extended);
    // For an end record mLength still holds its marker, so copying that many bytes would run far
    // past the buffer.
    if (!parsed.mEnd) {
        parsed.mData.assign(buffer.begin(), buffer.begin() + parsed.mLength);
    }
    return parsed;
}

// The text a failed parse prints before the process ends.
std::string FailureOf(const std::string& line, U32 maxBufferSize, bool extended) {
    const auto result = TestSupport::RunInChildProcess([&] { Parse(line, maxBufferSize, extended); });
    EXPECT_FALSE(result.mExited) << line;
    return result.mOutput;
}

TEST(HexFileHelperTest, ParsesClassicRecords) {
    const Parsed end = Parse(":00000001FF", 256, false);
    EXPECT_TRUE(end.mEnd);
    EXPECT_EQ(end.mAddress, 0u);
    EXPECT_EQ(end.mLength, 0xDEADBEEFu); // an end record leaves the length alone

    // Byte count 3, address 0x0010, data AA BB CC, checksum BC (counted, not verified).
    const Parsed data = Parse(":03001000AABBCCBC", 256, false);
    EXPECT_FALSE(data.mEnd);
    EXPECT_EQ(data.mAddress, 0x0010u);
    EXPECT_THAT(data.mData, ElementsAre(0xAA, 0xBB, 0xCC));
    EXPECT_EQ(Parse(":03001000AABBCC00", 256, false).mData, data.mData);
    // Digits are read as "%hhx" reads them, in either case.
    EXPECT_THAT(Parse(":02FFF000aBcD00", 256, false).mData, ElementsAre(0xAB, 0xCD));
    // The classic address is most significant byte first: the digits FFF0 give 0xFFF0.
    EXPECT_EQ(Parse(":02FFF000aBcD00", 256, false).mAddress, 0xFFF0u);
}

TEST(HexFileHelperTest, ParsesExtendedRecords) {
    // Count and address least significant byte first, no checksum.
    const Parsed data = Parse(":02007856341200DEAD", 4096, true);
    // Traced: 02 00 is the count 2, 78 56 34 12 the address 0x12345678, 00 the record type, and DE
    // AD the data.
    EXPECT_FALSE(data.mEnd);
    EXPECT_EQ(data.mAddress, 0x12345678u);
    EXPECT_THAT(data.mData, ElementsAre(0xDE, 0xAD));

    // The end record carries the program's entry address.
    const Parsed end = Parse(":00000030004001", 4096, true);
    EXPECT_TRUE(end.mEnd);
    EXPECT_EQ(end.mAddress, 0x40003000u);

    // The largest record: 4096 data bytes, 8207 characters.
    std::string full =
        ":0010"
        "00300040"
        "00";
    // The header's count 00 10 reads as 0x1000, that is 4096. Alternating bytes put A5 at the odd
    // index 4095, so the check of the last byte notices data that end one byte early or late.
    for (int i = 0; i < 4096; ++i) {
        full += i % 2 == 0 ? "5A" : "A5";
    }
    ASSERT_EQ(full.size(), 8207u);
    const Parsed largest = Parse(full, 4096, true);
    EXPECT_EQ(largest.mLength, 4096u);
    EXPECT_EQ(largest.mAddress, 0x40003000u);
    EXPECT_EQ(largest.mData.back(), 0xA5);
}

TEST(HexFileHelperTest, MalformedRecordsAreProgrammingErrors) {
    // Each line breaks one rule. For example, a count of 04 calls for 4 header bytes, 4 data bytes
    // and a checksum, 9 in all, but that line holds 8; the extended header cut short has 5 of its
    // 7 bytes.
    const struct {
        const char* mName;
        std::string mLine;
        U32 mMaxBufferSize;
        bool mExtended;
        std::string mMessage;
    } cases[] = {
        {"data larger than the buffer", ":03001000AABBCCBC", 2, false, "Insuficient buffer space."},
        {"extended data larger than the buffer", ":02007856341200DEAD", 1, true, "Insuficient buffer space."},
        {"byte count disagrees with the digits", ":04001000AABBCCBC", 256, false, "Invalid hex file"},
        {"record type 2", ":020000021000EC", 256, false, "Invalid hex file"},
        {"record type 4", ":020000040000FA", 256, false, "Invalid hex file"},
        {"no colon", "03001000AABBCCBC", 256, false, "Invalid hex file"},
        {"empty line", "", 256, false, "Invalid hex file"},
        {"fewer than 4 bytes", ":000000", 256, false, "Invalid hex file"},
        {"extended header cut short", ":0200785634", 4096, true, "Invalid hex file"},
        {"odd number of digits", ":0300100", 256, false, "hex file line has incorrect number of characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // The text around the message pins it completely, so a longer or different assertion
        // message does not match.
        EXPECT_THAT(FailureOf(c.mLine, c.mMaxBufferSize, c.mExtended),
                    HasSubstr("Assert: " + c.mMessage + " : false [ "));
    }
}

TEST(HexFileHelperTest, ConvertsDigitPairsWithinTheBuffer) {
    std::vector<U8> out(4);
    U16 length = 0;
    HexFileHelper::ConvertHexStringToByteArray("00ff7F", out.data(), &length, 4);
    EXPECT_EQ(length, 3u);
    EXPECT_THAT(std::vector<U8>(out.begin(), out.begin() + 3), ElementsAre(0x00, 0xFF, 0x7F));

    // Six digits make 3 bytes, one more than the buffer takes. The message gives the digit count
    // first and the buffer size in bytes second.
    const auto tooLong = TestSupport::RunInChildProcess([] {
        std::vector<U8> buffer(2);
        U16 count = 0;
        HexFileHelper::ConvertHexStringToByteArray("AABBCC", buffer.data(), &count, 2);
    });
    EXPECT_THAT(tooLong.mOutput, HasSubstr("Assert: length / 2 > maxBufferSize 6, 2. : false [ "));
    // Three digits halve to 1 in integer division, which fits the buffer, so this failure can only
    // come from the odd count.
    const auto odd = TestSupport::RunInChildProcess([] {
        std::vector<U8> buffer(2);
        U16 count = 0;
        HexFileHelper::ConvertHexStringToByteArray("ABC", buffer.data(), &count, 2);
    });
    EXPECT_THAT(odd.mOutput, HasSubstr("Assert: hex file line has incorrect number of characters : false [ "));
}

} // namespace
