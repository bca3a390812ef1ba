#pragma once

#include "vantix_interface/simulation/AnalogSimulator.h"

// A triangle that rises and falls through the range once per period, at the middle at t = 0.
class TriangleWaveGenerator : public AnalogSimulator {
public:
    TriangleWaveGenerator(double minimum, double maximum, double frequency, double startTime);

    S32 GetCode(double t) override;
    // A block at a time, with the same operations.
    void GetCodes(const double* times, size_t count, S16* codes) override;
};
