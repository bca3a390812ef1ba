/*
 * Turns one text record of a firmware image into a load address and data bytes.
 * GetDataFromHexFileString strips the colon, has ConvertHexStringToByteArray decode the digits
 * into a local buffer, and then reads the header in one of two layouts. The address is stored
 * before the type and length checks, the data only after them. The return value tells a reader of
 * a whole image when to stop.
 */
#include "vantix_interface/usb/HexFileHelper.h"

#include "tervan_base/diagnostics/Assert.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

int DigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    // Negative, because 0 is itself a valid digit value.
    return -1;
}

U8 PairValue(const char* pair) {
    const int high = DigitValue(pair[0]);
    const int low = DigitValue(pair[1]);
    if (high >= 0 && low >= 0) {
        return static_cast<U8>(high * 16 + low);
    }
    // Not two digits: whatever "%hhx" makes of it.
    const char text[3] = {pair[0], pair[1], '\0'};
    // Stays 0 when nothing converts, as with "zz"; "4z" gives 4, since the conversion stops at the
    // first character that is no digit.
    unsigned char value = 0;
    std::sscanf(text, "%hhx", &value);
    return value;
}

} // namespace

void HexFileHelper::ConvertHexStringToByteArray(const std::string& hex, U8* out, U16* outLength, U16 maxBufferSize) {
    if (hex.size() % 2 != 0) {
        TERVAN_ASSERT_FAIL("hex file line has incorrect number of characters");
    }
    // Checked before the first write to `out`. A count within this limit also fits the U16 it is
    // stored in.
    if (hex.size() / 2 > maxBufferSize) {
        TERVAN_ASSERT_FAIL("length / 2 > maxBufferSize " + std::to_string(hex.size()) + ", " +
                           std::to_string(maxBufferSize) + ".");
    }
    const size_t count = hex.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        out[i] = PairValue(hex.data() + 2 * i);
    }
    *outLength = static_cast<U16>(count);
}

bool HexFileHelper::GetDataFromHexFileString(
    const std::string& line, U32 maxBufferSize, U32* address, U8* data, U32* length, bool extended) {
    if (line.empty() || line[0] != ':') {
        TERVAN_ASSERT_FAIL("Invalid hex file");
    }
    const std::string digits = line.substr(1);
    if (digits.size() % 2 != 0) {
        TERVAN_ASSERT_FAIL("hex file line has incorrect number of characters");
    }
    // Zeroed, so that a header cut short reads as zeros and fails the byte count check.
    std::array<U8, kMaximumRecordBytes> bytes{};
    U16 count = 0;
    ConvertHexStringToByteArray(digits, bytes.data(), &count, static_cast<U16>(bytes.size()));
    if (count < 4) {
        TERVAN_ASSERT_FAIL("Invalid hex file");
    }

    U32 dataCount = 0;
    U32 recordType = 0;
    U32 headerBytes = 0;
    U32 trailerBytes = 0;
    // The layouts differ in byte order. Extended bytes 04 00 00 01 00 40 00 mean 4 data bytes at
    // 0x40000100; classic bytes 03 01 00 00 mean 3 data bytes at 0x0100.
    if (extended) {
        dataCount = bytes[0] | (U32{bytes[1]} << 8);
        *address = bytes[2] | (U32{bytes[3]} << 8) | (U32{bytes[4]} << 16) | (U32{bytes[5]} << 24);
        recordType = bytes[6];
        headerBytes = 7;
    } else {
        dataCount = bytes[0];
        *address = (U32{bytes[1]} << 8) | bytes[2];
        recordType = bytes[3];
        headerBytes = 4;
        trailerBytes = 1; // the checksum
    }

    // An end record leaves before the length check, so its count field is not compared with its
    // real size.
    if (recordType == 1) {
        return true;
    }
    // The length must match exactly: 16 data bytes make a classic record of 16 + 4 + 1 = 21 bytes,
    // 4096 make an extended one of 4103.
    if (recordType != 0 || count != dataCount + headerBytes + trailerBytes) {
        TERVAN_ASSERT_FAIL("Invalid hex file");
    }
    if (dataCount > maxBufferSize) {
        TERVAN_ASSERT_FAIL("Insuficient buffer space.");
    }
    *length = dataCount;
    std::memcpy(data, bytes.data() + headerBytes, dataCount);
    return false;
}
