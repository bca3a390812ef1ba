/*
 * Produces sine codes, singly from std::sin or in blocks from a kernel that approximates the sine
 * and leaves doubtful codes negative for SettleCodes.
 */
#include "vantix_interface/simulation/SineWaveGenerator.h"

#include "vantix_interface/simulation/detail/WaveKernels.h"

#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;

} // namespace

SineWaveGenerator::SineWaveGenerator(double minimum, double maximum, double frequency, double startTime)
    : AnalogSimulator(minimum, maximum, frequency, startTime) {}

S32 SineWaveGenerator::GetCode(double t) {
    return ScaleToCode(std::sin(t * (kTwoPi * mFrequency)) * 0.5 + 0.5);
}

void SineWaveGenerator::GetCodes(const double* times, size_t count, S16* codes) {
    const WaveKernels::Scale scale{mMinimum, mMaximum - mMinimum};
    // Equal minimum and maximum give a range of 0, by which SineMargin would divide, so this test
    // has to come before the shape is built.
    if (!WaveKernels::IsBoundedScale(scale)) {
        AnalogSimulator::GetCodes(times, count, codes);
        return;
    }
    const WaveKernels::SineShape shape{kTwoPi * mFrequency, scale, WaveKernels::SineMargin(scale), ScaleToCode(1.0)};
    if (WaveKernels::Get().mSine(shape, times, count, codes) != 0) {
        SettleCodes(times, count, codes);
    }
}
