#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// The CRC-8 the controller firmware computes over its RAM: polynomial 0x1D, initial value 0, no reflection, no final
// XOR (check value 0x37 over "123456789").
class Crc8 {
public:
    static U8 Compute(const U8* buffer, U32 length);

    void Reset() { mValue = 0; }
    void Update(U8 byte);
    void Update(const U8* buffer, U32 length);
    U8 GetValue() const { return mValue; }

private:
    U8 mValue = 0;
};
