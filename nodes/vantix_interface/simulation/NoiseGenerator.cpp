/*
 * Produces noise by scaling a fresh random number on each call, whatever the time asked for, so
 * repeated calls for one time can differ.
 */
#include "vantix_interface/simulation/NoiseGenerator.h"

#include "vantix_interface/simulation/SimulationRandom.h"

#include <ctime>

namespace {

constexpr double kRandomMaximum = 2'147'483'647.0;

} // namespace

NoiseGenerator::NoiseGenerator(double minimum, double maximum, double startTime)
    : AnalogSimulator(minimum, maximum, 0.0, startTime) {
    // The clock counts whole seconds, so generators built within the same second pass the same
    // seed.
    SeedSimulationRandom(static_cast<U32>(std::time(nullptr)));
}

S32 NoiseGenerator::GetCode(double) {
    return ScaleToCode(SimulationRandomNumber() / kRandomMaximum);
}
