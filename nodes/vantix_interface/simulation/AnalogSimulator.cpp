/*
 * Turns positions within a wave's range into 12-bit codes and fills blocks of codes for many
 * times. A derived wave supplies GetCode; GetCodes is the plain loop over it, while SettleCodes
 * completes a block in which a negative entry marks a code still to be worked out.
 */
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
    // The fraction goes to a value and back, and the rounding of both steps decides where
    // truncation falls, so shortening this to fraction x 4095 could change codes. For 0 to 10, a
    // fraction of 0.5 gives 5.0, then 2047.5, then code 2047.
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

void AnalogSimulator::GetCodes(const double* times, size_t count, S16* codes) {
    for (size_t i = 0; i < count; ++i) {
        codes[i] = static_cast<S16>(GetCode(times[i]));
    }
}

void AnalogSimulator::SettleCodes(const double* times, size_t count, S16* codes) {
    // The codes left are few: runs of eight settled codes are passed over by their sign bits together.
    constexpr size_t kRun = 8;
    size_t i = 0;
    for (; i + kRun <= count; i += kRun) {
        // Settled codes are at most 4095, so bit 15 of the combined word is set only if one of the
        // eight is negative.
        U16 signs = 0;
        for (size_t k = 0; k < kRun; ++k) {
            signs |= static_cast<U16>(codes[i + k]);
        }
        if (static_cast<S16>(signs) >= 0) {
            continue;
        }
        for (size_t k = i; k < i + kRun; ++k) {
            if (codes[k] < 0) {
                codes[k] = static_cast<S16>(GetCode(times[k]));
            }
        }
    }
    for (; i < count; ++i) {
        if (codes[i] < 0) {
            codes[i] = static_cast<S16>(GetCode(times[i]));
        }
    }
}
