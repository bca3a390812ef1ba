#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// The status flags of a two-FPGA board, from FPGA registers 64 (bits 0-7) and 74 (bits 0-2).
struct FpgaStatus {
    // Splits the two status registers into their flags.
    static FpgaStatus FromRegisters(U8 register64, U8 register74) {
        const auto bit = [](U8 value, int index) { return ((value >> index) & 1) != 0; };
        return {bit(register64, 0), bit(register64, 1), bit(register64, 2), bit(register64, 3),
                bit(register64, 4), bit(register64, 5), bit(register64, 6), bit(register64, 7),
                bit(register74, 0), bit(register74, 1), bit(register74, 2)};
    }

    bool mMasterFifoOverflow = false;
    bool mDigitalFifoOverflow = false;
    bool mAnalogFifoOverflow = false;
    bool mAnalogFsmError = false;
    bool mDigitalFsmError = false;
    bool mMainDcmLocked = false;
    bool mSlowDcmLocked = false;
    bool mStatusBit7 = false;
    // The AD9637 has read data ready in register 73.
    bool mReadFlag = false;
    // Data alignment errors of ADC 1 and (16-channel boards) ADC 2.
    bool mAdc1Bitslip = false;
    bool mAdc2Bitslip = false;
};
