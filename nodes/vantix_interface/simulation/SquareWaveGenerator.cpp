/*
 * Produces square wave codes from the sign of a sine, singly through std::sin or in blocks through
 * a kernel that needs just two ready-made codes and therefore no scale check.
 */
#include "vantix_interface/simulation/SquareWaveGenerator.h"

#include "vantix_interface/simulation/detail/WaveKernels.h"

#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

SquareWaveGenerator::SquareWaveGenerator(double minimum, double maximum, double frequency, double startTime)
    : AnalogSimulator(minimum, maximum, frequency, startTime) {}

S32 SquareWaveGenerator::GetCode(double t) {
    const double sine = std::sin(t * (kTwoPi * mFrequency));
    double fraction = 0.5;
    if (sine < 0.0) {
        fraction = 0.0;
    } else if (sine > 0.0) {
        fraction = 1.0;
    }
    return ScaleToCode(fraction);
}

void SquareWaveGenerator::GetCodes(const double* times, size_t count, S16* codes) {
    const WaveKernels::SquareShape shape{kTwoPi * mFrequency, ScaleToCode(0.0), ScaleToCode(1.0)};
    // At t = 0 the sine is 0, inside the kernel's margin, so that code comes back as -1 and still
    // has to be settled to the middle.
    if (WaveKernels::Get().mSquare(shape, times, count, codes) != 0) {
        SettleCodes(times, count, codes);
    }
}
