#include "vantix_interface/simulation/SineWaveGenerator.h"

#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

SineWaveGenerator::SineWaveGenerator(double minimum, double maximum, double frequency, double startTime)
    : AnalogSimulator(minimum, maximum, frequency, startTime) {}

S32 SineWaveGenerator::GetCode(double t) {
    return ScaleToCode(std::sin(t * (kTwoPi * mFrequency)) * 0.5 + 0.5);
}
