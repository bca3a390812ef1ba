#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// One rate of the 16-channel model: an FPGA clock (100 MHz or 160 MHz) and the divider that makes the rate
// clock / (divider + 1).
class Vantix16SampleRateSettings {
public:
    static constexpr U32 kClock100MHz = 100'000'000;
    static constexpr U32 kClock160MHz = 160'000'000;

    // On the 100 MHz clock.
    explicit Vantix16SampleRateSettings(U8 divider);
    // Any clock but the two is a programming error.
    Vantix16SampleRateSettings(U32 originalSampleRateHz, U8 divider);

    U32 mOriginalSampleRateHz;
    U8 mDivider;
};
