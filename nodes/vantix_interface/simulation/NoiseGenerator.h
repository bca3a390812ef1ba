#pragma once

#include "vantix_interface/simulation/AnalogSimulator.h"

// Uniform noise over the whole range, from the calling thread's simulation random source (reseeded from the clock
// whenever a noise generator is made).
class NoiseGenerator : public AnalogSimulator {
public:
    NoiseGenerator(double minimum, double maximum, double startTime);

    S32 GetCode(double t) override;
};
