#pragma once

#include "vantix_interface/features/FpgaDeviceFeatures.h"

// The FPGA commands of the professional models, whose firmware acknowledges every register write with one byte that
// must be 0.
class ProFpgaDeviceFeatures : public FpgaDeviceFeatures {
public:
    using FpgaDeviceFeatures::FpgaDeviceFeatures;

    void WriteRegisters(const std::vector<std::pair<U8, U8>>& pairs, const char* name = nullptr) override;
};
