#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// The random source of the simulated devices: one engine per thread, so simulated captures that run side by side
// neither share nor race on one generator. Each thread's engine starts from a random seed.
void SeedSimulationRandom(U32 seed);
// A number from 0 to 2^31 - 2.
U32 SimulationRandomNumber();
// The gap to a simulated channel's next random flip: 2 to 32,768 samples.
inline U32 SimulationRandomFlipInterval() {
    return SimulationRandomNumber() % 32'767 + 2;
}
