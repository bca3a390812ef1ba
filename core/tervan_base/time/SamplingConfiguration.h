#pragma once

#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>

namespace Tervan {

// Ties a sample stream to graph time: its rate and the time at which sample 0 was taken.
//
// The default (rate 0) cannot place samples in time: with rate 0 every sample converts to the time of sample zero
// and every time to sample 0 (nothing divides by the rate). Each conversion is also offered with the time of sample
// zero and the rate given separately.
struct SamplingConfiguration {
    // Samples per second.
    double mSampleRate = 0.0;
    GraphTime mSampleZeroTime;

    // The time of sample zero moved by sample / rate seconds (divided first, then scaled to milliseconds).
    GraphTime SampleToTime(int64_t sample) const;
    static GraphTime SampleToTime(int64_t sample, const GraphTime& sampleZeroTime, double sampleRate);

    // The nearest sample number to the time, halves rounded away from zero. A number beyond the 64-bit range
    // saturates; a time whose fraction is not a number gives 0.
    int64_t TimeToSample(const GraphTime& time) const;
    static int64_t TimeToSample(const GraphTime& time, const GraphTime& sampleZeroTime, double sampleRate);

    // The last sample taken at or before the time; a time within a thousandth of a period of a sample's time (more,
    // up to half a period, past some 7e10 samples from sample zero, where a double of the count rounds coarser) counts
    // as that sample's, wherever sample zero lies. Saturates as TimeToSample does; rate 0 and a time whose fraction is
    // not a number give 0. A rate that is negative or not finite has no order in time: the nearest sample, as
    // TimeToSample gives it.
    int64_t SampleAtOrBefore(const GraphTime& time) const;
    static int64_t SampleAtOrBefore(const GraphTime& time, const GraphTime& sampleZeroTime, double sampleRate);

    SampleInterval TimeRangeToSampleRange(const TimeRange& range) const;
    static SampleInterval TimeRangeToSampleRange(const TimeRange& range,
                                                 const GraphTime& sampleZeroTime,
                                                 double sampleRate);

    TimeRange SampleRangeToTimeRange(const SampleInterval& interval) const;
    static TimeRange SampleRangeToTimeRange(const SampleInterval& interval,
                                            const GraphTime& sampleZeroTime,
                                            double sampleRate);

    // Rates exactly equal, times of sample zero equal within the left operand's epsilon.
    bool operator==(const SamplingConfiguration& other) const;
    bool operator!=(const SamplingConfiguration& other) const { return !(*this == other); }
};

} // namespace Tervan
