/*
 * Maps times to triangle codes, singly in GetCode or in blocks through a kernel that replaces the
 * power of -1 with a sign flip.
 */
#include "vantix_interface/simulation/TriangleWaveGenerator.h"

#include "vantix_interface/simulation/detail/WaveKernels.h"

#include <algorithm>
#include <cmath>

TriangleWaveGenerator::TriangleWaveGenerator(double minimum, double maximum, double frequency, double startTime)
    : AnalogSimulator(minimum, maximum, frequency, startTime) {}

S32 TriangleWaveGenerator::GetCode(double t) {
    // Without a period the wave stays where it starts, at the middle.
    if (mFrequency == 0.0) {
        return ScaleToCode(0.5);
    }
    const double halfPeriod = (1.0 / mFrequency) * 0.5;
    const double p = std::floor(t / halfPeriod + 0.5);
    // With a half period of 2, t = 1 gives p = 1 and a ramp of -1, which the odd p flips to 1, so
    // the fraction is 1; t = 3 gives p = 2 and a ramp of -1, so it is 0.
    return ScaleToCode(std::pow(-1.0, p) * ((t - p * halfPeriod) * (2.0 / halfPeriod)) * 0.5 + 0.5);
}

void TriangleWaveGenerator::GetCodes(const double* times, size_t count, S16* codes) {
    if (mFrequency == 0.0) {
        std::fill_n(codes, count, ScaleToCode(0.5));
        return;
    }
    const WaveKernels::Scale scale{mMinimum, mMaximum - mMinimum};
    if (!WaveKernels::IsBoundedScale(scale)) {
        AnalogSimulator::GetCodes(times, count, codes);
        return;
    }
    // Must round exactly as in GetCode, since the kernel divides by this value.
    const double halfPeriod = (1.0 / mFrequency) * 0.5;
    const WaveKernels::TriangleShape shape{halfPeriod, 2.0 / halfPeriod, scale};
    if (WaveKernels::Get().mTriangle(shape, times, count, codes) != 0) {
        SettleCodes(times, count, codes);
    }
}
