#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// The settings of the AD9637 ADC of revision-1 boards.
struct Ad9637Settings {
    // Output drive 1, output termination 2, no test mode.
    void SetDefault() {
        mOutputDrive = 1;
        mOutputTermination = 2;
        mTestMode = 0;
    }

    U32 mOutputDrive = 0;       // low nibble of AD9637 register 0x15
    U32 mOutputTermination = 0; // high nibble of AD9637 register 0x15
    U32 mTestMode = 0;          // AD9637 register 0x0D
};
