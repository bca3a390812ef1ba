#pragma once

#include "vantix_interface/simulation/AnalogSimulator.h"

// A sine from the middle of the range: f = sin(2 pi frequency t) / 2 + 1/2.
class SineWaveGenerator : public AnalogSimulator {
public:
    SineWaveGenerator(double minimum, double maximum, double frequency, double startTime);

    S32 GetCode(double t) override;
};
