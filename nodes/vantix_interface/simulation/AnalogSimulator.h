#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <cstddef>

// One simulated analog waveform: from its start time on, the 12-bit code (0 to 4095) of the wave at a time in seconds,
// scaled between a minimum and a maximum value. The periodic kinds take (minimum, maximum, frequency, start time), the
// noise kind (minimum, maximum, start time).
class AnalogSimulator {
public:
    // Minimum and maximum must differ: the scaling divides by their difference.
    AnalogSimulator(double minimum, double maximum, double frequency, double startTime);
    virtual ~AnalogSimulator() = default;
    AnalogSimulator(const AnalogSimulator&) = delete;
    AnalogSimulator& operator=(const AnalogSimulator&) = delete;

    // The code at time `t`, 0 to 4095.
    virtual S32 GetCode(double t) = 0;
    // The codes at `count` times: codes[i] is GetCode(times[i]) (every code fits 16 bits).
    virtual void GetCodes(const double* times, size_t count, S16* codes);

    double GetStartTime() const { return mStartTime; }
    // A fraction of the range (0 the minimum, 1 the maximum) as a code, truncated toward zero. A fraction that is not
    // a number (a wave of frequency 0 can make one) gives the middle code, and codes stay within 0 to 4095.
    S32 ScaleToCode(double fraction) const;

protected:
    // Replaces every code that a block evaluation left negative with GetCode at its time.
    void SettleCodes(const double* times, size_t count, S16* codes);

    double mStartTime;
    double mFrequency;
    double mMinimum;
    double mMaximum;
};
