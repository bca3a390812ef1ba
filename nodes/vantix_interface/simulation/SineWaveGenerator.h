#pragma once

#include "vantix_interface/simulation/AnalogSimulator.h"

// A sine from the middle of the range: f = sin(2 pi frequency t) / 2 + 1/2.
class SineWaveGenerator : public AnalogSimulator {
public:
    SineWaveGenerator(double minimum, double maximum, double frequency, double startTime);

    S32 GetCode(double t) override;
    // A block at a time, from a cheaper sine where it settles the codes (see WaveKernels).
    void GetCodes(const double* times, size_t count, S16* codes) override;
};
