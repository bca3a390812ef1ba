#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <string>

// Parses the records of the controller firmware images. Classic layout (FX2): the Intel HEX record ":nnaaaatt<data>cc"
// with its checksum counted but not verified. Extended layout (FX3): ":" then a 2-byte byte count and a 4-byte address,
// both least significant byte first, the type and up to 4096 data bytes, no checksum; its end record carries the
// program's entry address. The images are fixed data of the program, so a malformed record is a programming error.
class HexFileHelper {
public:
    // The largest extended record: count, address, type and 4096 data bytes.
    static constexpr U32 kMaximumRecordBytes = 2 + 4 + 1 + 4096;

    // Stores the record's load address (for every record type). An end record returns true and leaves `data` and
    // `length` alone; a data record stores its bytes and their number and returns false. Data of more than
    // `maxBufferSize` bytes is refused ("Insuficient buffer space."), as is anything malformed ("Invalid hex file").
    static bool GetDataFromHexFileString(
        const std::string& line, U32 maxBufferSize, U32* address, U8* data, U32* length, bool extended);

    // Turns pairs of hexadecimal digits into bytes, each pair read as "%hhx" reads it; stores the byte count.
    static void ConvertHexStringToByteArray(const std::string& hex, U8* out, U16* outLength, U16 maxBufferSize);
};
