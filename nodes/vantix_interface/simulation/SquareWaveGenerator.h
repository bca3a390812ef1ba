#pragma once

#include "vantix_interface/simulation/AnalogSimulator.h"

// A square wave in phase with the sine: the maximum while the sine is positive, the minimum while it is negative, the
// middle where it is 0.
class SquareWaveGenerator : public AnalogSimulator {
public:
    SquareWaveGenerator(double minimum, double maximum, double frequency, double startTime);

    S32 GetCode(double t) override;
    // A block at a time: the sine's sign from a cheaper evaluation where it is certain (see WaveKernels).
    void GetCodes(const double* times, size_t count, S16* codes) override;
};
