#include "vantix_interface/simulation/AnalogSimulator.h"

#include "tervan_base/diagnostics/Assert.h"

#include <cmath>

namespace {

constexpr double kLargestCode = 4095.0;

} // namespace

AnalogSimulator::AnalogSimulator(double minimum, double maximum, double frequency, double startTime)
    : mStartTime(startTime), mFrequency(frequency), mMinimum(minimum), mMaximum(maximum) {
    TERVAN_ASSERT(minimum != maximum);
}

S32 AnalogSimulator::ScaleToCode(double fraction) const {
    if (std::isnan(fraction)) {
        fraction = 0.5;
    }
    const double value = fraction * (mMaximum - mMinimum) + mMinimum;
    const double code = (value - mMinimum) * kLargestCode / (mMaximum - mMinimum);
    // Only codes inside the range become integers; the conversion of anything else would be undefined.
    if (!(code > 0.0)) {
        return 0;
    }
    if (code >= kLargestCode) {
        return static_cast<S32>(kLargestCode);
    }
    return static_cast<S32>(code);
}

void AnalogSimulator::GetCodes(U64 first, double sampleRate, size_t count, S32* codes) {
    for (size_t i = 0; i < count; ++i) {
        codes[i] = GetCode(static_cast<double>(first + i) / sampleRate);
    }
}
