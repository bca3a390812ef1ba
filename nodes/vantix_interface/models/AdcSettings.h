#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/DeviceType.h"

// The settings of the ADC of revision-0 boards, written to its 16-bit registers by Vantix2FpgaDevice::InitAdc.
struct AdcSettings {
    // The defaults of the Vantix8 (5) and the professional models (6, 7); another type is a programming error.
    void SetDefault(DeviceType type);

    U32 mDriveCode = 0;           // register 0x11, the 4-bit code in bits 0-3, 4-7 and 8-11
    U32 mTerminationCode = 0;     // register 0x12, the same way
    U32 mTestPattern = 0;         // registers 0x25 and 0x45: 0 none, 1-5 one of five patterns
    U32 mDigitalGain = 0;         // registers 0x2A and 0x2B: 0-12 in each of the four nibbles
    bool mFormatBit2 = false;     // register 0x46 bit 2
    bool mFormatBit3 = false;     // register 0x46 bit 3
    U32 mRegister50 = 0;          // register 0x50 as it is
    U32 mRegister56 = 0;          // register 0x56 as it is
    double mFullScalePercent = 0; // register 0x55: -10 to +9.6875 percent, as a 6-bit code
};

// The ADC's full-scale code of a percentage: the nearest of the 64 steps i x 20 / 64 - 10, the lower one on a tie;
// at or below -10 gives 0, above +9.6875 gives 63.
U16 FullScalePercentToCode(double percent);
// The percentage of a code: code x 20 / 64 - 10.
double FullScaleCodeToPercent(U16 code);
