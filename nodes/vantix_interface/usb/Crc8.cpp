/*
 * Computes the CRC with one table lookup per byte; the running value stays in the object, so data
 * fed in pieces gives the same result as one call.
 */
#include "vantix_interface/usb/Crc8.h"

#include <array>

namespace {

constexpr U8 kPolynomial = 0x1D;

constexpr std::array<U8, 256> MakeTable() {
    std::array<U8, 256> table{};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned value = index;
        for (int bit = 0; bit < 8; ++bit) {
            // Bits past bit 7 are not tested and fall away in the cast. Index 1: seven shifts give
            // 0x80, the eighth 0x100 ^ 0x1D = 0x11D, stored as 0x1D.
            value = (value & 0x80) != 0 ? ((value << 1) ^ kPolynomial) : (value << 1);
        }
        table[index] = static_cast<U8>(value);
    }
    return table;
}

constexpr std::array<U8, 256> kTable = MakeTable();

} // namespace

U8 Crc8::Compute(const U8* buffer, U32 length) {
    Crc8 crc;
    crc.Update(buffer, length);
    return crc.GetValue();
}

void Crc8::Update(U8 byte) {
    mValue = kTable[mValue ^ byte];
}

void Crc8::Update(const U8* buffer, U32 length) {
    for (U32 i = 0; i < length; ++i) {
        mValue = kTable[mValue ^ buffer[i]];
    }
}
