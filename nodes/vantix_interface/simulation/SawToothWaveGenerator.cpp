/*
 * Maps times to sawtooth codes, singly in GetCode or in blocks through a wave kernel. The kernel
 * repeats GetCode's double operations, so a change to the expression here has to be made there
 * too.
 */
#include "vantix_interface/simulation/SawToothWaveGenerator.h"

#include "vantix_interface/simulation/detail/WaveKernels.h"

#include <algorithm>
#include <cmath>

SawToothWaveGenerator::SawToothWaveGenerator(double minimum, double maximum, double frequency, double startTime)
    : AnalogSimulator(minimum, maximum, frequency, startTime) {}

S32 SawToothWaveGenerator::GetCode(double t) {
    // Without a period the wave stays where it starts, at the middle.
    if (mFrequency == 0.0) {
        return ScaleToCode(0.5);
    }
    const double periods = t / (1.0 / mFrequency);
    // At 0.25 periods the floor is 0 and the fraction 0.75; at 0.5 periods the floor becomes 1 and
    // the fraction drops to 0.
    return ScaleToCode(periods - std::floor(periods + 0.5) + 0.5);
}

void SawToothWaveGenerator::GetCodes(const double* times, size_t count, S16* codes) {
    if (mFrequency == 0.0) {
        std::fill_n(codes, count, ScaleToCode(0.5));
        return;
    }
    const WaveKernels::Scale scale{mMinimum, mMaximum - mMinimum};
    if (!WaveKernels::IsBoundedScale(scale)) {
        AnalogSimulator::GetCodes(times, count, codes);
        return;
    }
    const WaveKernels::SawToothShape shape{1.0 / mFrequency, scale};
    if (WaveKernels::Get().mSawTooth(shape, times, count, codes) != 0) {
        SettleCodes(times, count, codes);
    }
}
