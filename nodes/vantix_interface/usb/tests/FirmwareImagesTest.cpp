/*
 * Checks the built-in firmware images and FPGA bitstreams as data, without any device. The table
 * of images drives most tests: each entry is fetched by its type or its init function, and its
 * lines go through the same record parser the download relies on. Other tests check that repeated
 * requests return the same array, that the FX3 images are joined from pieces without merging
 * records, and that a type without an image ends the process. The bitstream test pins lengths,
 * leading bytes and the remainders that matter when a stream is cut into sections.
 */
#include "support/ChildProcess.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/HexFileHelper.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

struct Image {
    const char* mName;
    DeviceType mType;
    // Selects the record layout: extended records have a 16-bit count, a 32-bit address and no
    // checksum, classic ones an 8-bit count, a 16-bit address and a checksum.
    bool mExtended;
    // True when the image text ends with the separator, so that the split leaves one empty string
    // after the end record. That string is counted but is not a record.
    bool mEndsWithSeparator;
    // Gives direct access to the image, which the tests compare with what GetHexFileLines returns
    // for mType.
    FirmwareLines (*mInit)();
};

const Image kImages[] = {
    {"Vantix", DeviceType::Vantix, false, false, InitVantixFirmwareLines},
    {"Vantix16", DeviceType::Vantix16, false, false, InitVantix16FirmwareLines},
    {"Vantix4", DeviceType::Vantix4, false, true, InitVantix4FirmwareLines},
    {"Vantix8", DeviceType::Vantix8, false, true, InitVantix8FirmwareLines},
    {"VantixPro8", DeviceType::VantixPro8, true, true, InitVantixPro8FirmwareLines},
    {"VantixPro16", DeviceType::VantixPro16, true, true, InitVantixPro16FirmwareLines},
    {"UnprogrammedFx2", DeviceType::UnprogrammedFx2, false, false, InitUnprogrammedFirmwareLines},
    {"UnprogrammedFx3", DeviceType::UnprogrammedFx3, true, true, InitUnprogrammedFx3FirmwareLines},
};

// Turns a classic record into raw bytes, checksum included, which the record parser does not hand
// out. substr(1) drops the colon, as the converter takes digit pairs only; the vector is sized for
// the largest record first and then cut to the converted count.
std::vector<U8> RecordBytes(const std::string& line) {
    std::vector<U8> bytes(HexFileHelper::kMaximumRecordBytes);
    U16 count = 0;
    HexFileHelper::ConvertHexStringToByteArray(line.substr(1), bytes.data(), &count, static_cast<U16>(bytes.size()));
    bytes.resize(count);
    return bytes;
}

// Every record of every shipped image parses, classic records carry a valid checksum and fit the FX2's 16-bit RAM in
// at most 16 bytes, extended records hold at most 4096 bytes, and exactly one end record closes each image.
TEST(FirmwareImagesTest, EveryShippedRecordIsValid) {
    for (const Image& image : kImages) {
        SCOPED_TRACE(image.mName);
        const std::string* lines = nullptr;
        U32 count = 0;
        GetHexFileLines(image.mType, &lines, &count);
        ASSERT_NE(lines, nullptr);
        // Two lines are the least an image can have: one data record and the end record. This also
        // keeps count - 1 below from wrapping around.
        ASSERT_GE(count, 2u);

        const U32 records = image.mEndsWithSeparator ? count - 1 : count;
        if (image.mEndsWithSeparator) {
            EXPECT_EQ(lines[count - 1], "");
        }
        U32 dataRecords = 0;
        bool largestRecord = false;
        for (U32 i = 0; i < records; ++i) {
            SCOPED_TRACE(lines[i]);
            U32 address = 0;
            U32 length = 0;
            std::vector<U8> data(4096);
            const bool end = HexFileHelper::GetDataFromHexFileString(lines[i], 4096, &address, data.data(), &length,
                                                                     image.mExtended);
            EXPECT_EQ(end, i == records - 1) << "the end record closes the image, and only it";
            if (image.mExtended) {
                EXPECT_LE(length, 4096u);
                // 8207 characters are the colon, 14 digits for the 7 header bytes (count 2,
                // address 4, type 1) and 8192 digits for 4096 data bytes.
                largestRecord = largestRecord || lines[i].size() == 8207;
            } else {
                const std::vector<U8> bytes = RecordBytes(lines[i]);
                U32 sum = 0;
                for (const U8 byte : bytes) {
                    sum += byte;
                }
                // The checksum byte brings the sum of all record bytes to a multiple of 256. For
                // :03001000AABBCCBC the sum is 0x300, so the remainder is 0.
                EXPECT_EQ(sum % 256, 0u) << "checksum";
                if (!end) {
                    EXPECT_LE(length, 16u);
                    // The end may equal 0x10000: a 16-byte record at 0xFFF0 fills the last bytes
                    // of the 16-bit range.
                    EXPECT_LE(address + length, 0x10000u);
                }
            }
            dataRecords += end ? 0 : 1;
        }
        EXPECT_GE(dataRecords, 1u);
        if (image.mExtended) {
            EXPECT_TRUE(largestRecord) << "an FX3 image carries a full 4096-byte record";
        }
    }
}

TEST(FirmwareImagesTest, FirmwareChecksCoverRecordsAboveTheUnverifiedAddresses) {
    for (const Image& image : kImages) {
        // An FX3 model is accepted on the probe alone, so the address boundary has no meaning for
        // its image.
        if (image.mExtended) {
            continue;
        }
        SCOPED_TRACE(image.mName);
        const FirmwareLines lines = image.mInit();
        // The firmware check skips records starting at 0xFE or below and compares those from 0xFF
        // on. Each classic image must hold both kinds, or a test of one side of that boundary
        // could pass without exercising it.
        bool unverified = false;
        bool verified = false;
        for (U32 i = 0; i < lines.mCount; ++i) {
            U32 address = 0;
            U32 length = 0;
            U8 data[256];
            // Stops at the end record, so the empty line that may follow it never reaches the
            // parser, which would end the process.
            if (HexFileHelper::GetDataFromHexFileString(lines.mLines[i], 256, &address, data, &length, false)) {
                break;
            }
            (address <= 0xFE ? unverified : verified) = true;
        }
        EXPECT_TRUE(unverified);
        EXPECT_TRUE(verified);
    }
}

TEST(FirmwareImagesTest, ImagesAreSplitOnceAndReturnedAlike) {
    for (const Image& image : kImages) {
        SCOPED_TRACE(image.mName);
        const FirmwareLines first = image.mInit();
        const std::string* lines = nullptr;
        U32 count = 0;
        GetHexFileLines(image.mType, &lines, &count);
        // Compares addresses, not text: the lookup by type must return the very array the init
        // function returned.
        EXPECT_EQ(lines, first.mLines);
        EXPECT_EQ(count, first.mCount);
        EXPECT_EQ(image.mInit().mLines, first.mLines);
    }
}

TEST(FirmwareImagesTest, TheFx3ImagesAreJoinedFromTheirPieces) {
    // Adds up the piece lengths and checks on the way that each piece ends with the separator.
    // Without it, the last record of one piece and the first of the next would join into one
    // malformed line.
    const auto joinedSize = [](const auto& pieces) {
        size_t size = 0;
        for (const char* piece : pieces) {
            const std::string text = piece;
            EXPECT_EQ(text.back(), ';');
            size += text.size();
        }
        return size;
    };
    EXPECT_EQ(kVantixPro8FirmwarePieces.size(), 7u);
    EXPECT_EQ(kVantixPro16FirmwarePieces.size(), 7u);
    EXPECT_EQ(kUnprogrammedFx3FirmwarePieces.size(), 6u);
    EXPECT_EQ(joinedSize(kVantixPro8FirmwarePieces), joinedSize(kVantixPro16FirmwarePieces));
    // Called only for the separator checks inside; the size is not needed.
    joinedSize(kUnprogrammedFx3FirmwarePieces);

    const FirmwareLines pro8 = InitVantixPro8FirmwareLines();
    const FirmwareLines pro16 = InitVantixPro16FirmwareLines();
    EXPECT_EQ(pro8.mCount, 8u); // 7 pieces of one record each, then the empty line after the last ';'
    // Six pieces of one record each, plus the empty line after the last separator.
    EXPECT_EQ(InitUnprogrammedFx3FirmwareLines().mCount, 7u);
    ASSERT_EQ(pro8.mCount, pro16.mCount);
    // The two images agree in joined size and line count, so only their text can show that one was
    // returned in place of the other.
    EXPECT_NE(std::vector<std::string>(pro8.mLines, pro8.mLines + pro8.mCount),
              std::vector<std::string>(pro16.mLines, pro16.mLines + pro16.mCount));
}

TEST(FirmwareImagesTest, ATypeWithoutAnImageIsAProgrammingError) {
    // Values with no image assigned. Each runs in a child process because the failed assertion
    // ends the process that makes the call.
    for (const int type : {2, 3, 8, 10, 12}) {
        const auto result = TestSupport::RunInChildProcess([type] {
            const std::string* lines = nullptr;
            U32 count = 0;
            GetHexFileLines(static_cast<DeviceType>(type), &lines, &count);
        });
        EXPECT_FALSE(result.mExited);
        EXPECT_THAT(result.mOutput, HasSubstr("Assert: Unknown type : false [ ")) << type;
    }
}

TEST(FpgaBitstreamTest, PlaceholdersHaveTheSizesAndTheStartOfAConfigurationStream) {
    const struct {
        const char* mName;
        FpgaBitstreamImage mImage;
        U32 mLength;
    } images[] = {
        {"Vantix16 low", Vantix16LowVoltageBitstream(), 149'516},
        {"Vantix16 high", Vantix16HighVoltageBitstream(), 149'516},
        {"Orvane 0", OrvaneBitstream(0), kOrvaneRevision0BitstreamLength},
        {"Orvane 1", OrvaneBitstream(1), kOrvaneRevision1BitstreamLength},
        {"Pro8 0", Professional8Bitstream(0), kProfessional8Revision0BitstreamLength},
        {"Pro8 1", Professional8Bitstream(1), kProfessional8Revision1BitstreamLength},
        {"Pro16 0", Professional16Bitstream(0), kProfessional16Revision0BitstreamLength},
        {"Pro16 1", Professional16Bitstream(1), kProfessional16Revision1BitstreamLength},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.mName);
        // Must be an ASSERT: the next lines read 32 bytes through the raw pointer, and the
        // comparison of the two Vantix16 images below relies on both having 149,516 bytes.
        ASSERT_EQ(image.mImage.mLength, image.mLength);
        const std::vector<U8> start(image.mImage.mData, image.mImage.mData + 32);
        // Only bytes 0 to 3 and 28 to 31 are pinned; the 24 bytes between them are not compared.
        EXPECT_EQ(std::vector<U8>(start.begin(), start.begin() + 4), std::vector<U8>(4, 0xFF));
        EXPECT_EQ(std::vector<U8>(start.begin() + 28, start.end()), (std::vector<U8>{0xAA, 0x99, 0x55, 0x66}));
    }
    // The section sizes of the downloads: one image of each family fills whole sections, the other does not.
    EXPECT_EQ(kOrvaneRevision0BitstreamLength % 62, 0u);
    EXPECT_NE(kOrvaneRevision1BitstreamLength % 62, 0u);
    // Together with the next check this makes the length a multiple of 129,540, the least common
    // multiple of 1020 and 508. A replacement of another length would lose the case without a
    // short last section.
    EXPECT_EQ(kProfessional8Revision0BitstreamLength % 1020, 0u);
    EXPECT_EQ(kProfessional8Revision0BitstreamLength % 508, 0u);
    EXPECT_NE(kProfessional8Revision1BitstreamLength % 508, 0u);

    // The two Vantix16 images differ in a few bytes.
    const FpgaBitstreamImage low = Vantix16LowVoltageBitstream();
    const FpgaBitstreamImage high = Vantix16HighVoltageBitstream();
    U32 differences = 0;
    for (U32 i = 0; i < low.mLength; ++i) {
        differences += low.mData[i] != high.mData[i] ? 1 : 0;
    }
    EXPECT_GE(differences, 1u);
    EXPECT_LE(differences, 16u);
    // A second request must return the same storage, not a fresh copy.
    EXPECT_EQ(Vantix16LowVoltageBitstream().mData, low.mData);
}

} // namespace
