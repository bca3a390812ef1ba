#pragma once

#include "vantix_interface/simulation/AnalogSimulator.h"

// A sawtooth that rises through the range once per period, crossing the middle at every whole period.
class SawToothWaveGenerator : public AnalogSimulator {
public:
    SawToothWaveGenerator(double minimum, double maximum, double frequency, double startTime);

    S32 GetCode(double t) override;
    // A block at a time, with the same operations.
    void GetCodes(const double* times, size_t count, S16* codes) override;
};
