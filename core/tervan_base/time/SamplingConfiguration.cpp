#include "tervan_base/time/SamplingConfiguration.h"

#include <cmath>
#include <limits>

namespace Tervan {
namespace {

// 2^63: the first double above the int64 range.
constexpr double kInt64Bound = 9223372036854775808.0;

// How far from a sample, in sample periods, a time still stands for that sample: a thousandth of a period, or, where
// a double of the sample count rounds coarser (past some 7e10 samples from sample zero), 2^-46 of the count (some
// hundred times its relative rounding), never more than half a period.
constexpr double kSampleFractionAtASample = 1e-3;
constexpr double kRoundingPerSample = 0x1p-46;
constexpr double kHalfSample = 0.5;

// std::llround, saturating outside the int64 range instead of giving an unspecified value; not a number gives 0.
int64_t SaturatingRound(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Doubles this large are whole numbers, so no rounding can cross the bounds.
    if (value >= kInt64Bound) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < -kInt64Bound) {
        return std::numeric_limits<int64_t>::min();
    }
    return std::llround(value);
}

} // namespace

GraphTime SamplingConfiguration::SampleToTime(int64_t sample) const {
    return SampleToTime(sample, mSampleZeroTime, mSampleRate);
}

GraphTime SamplingConfiguration::SampleToTime(int64_t sample, const GraphTime& sampleZeroTime, double sampleRate) {
    GraphTime time = sampleZeroTime;
    time.AddSamples(sample, sampleRate);
    return time;
}

int64_t SamplingConfiguration::TimeToSample(const GraphTime& time) const {
    return TimeToSample(time, mSampleZeroTime, mSampleRate);
}

int64_t SamplingConfiguration::TimeToSample(const GraphTime& time, const GraphTime& sampleZeroTime, double sampleRate) {
    if (sampleRate == 0.0) {
        return 0;
    }
    return SaturatingRound((time - sampleZeroTime) * sampleRate);
}

int64_t SamplingConfiguration::SampleAtOrBefore(const GraphTime& time) const {
    return SampleAtOrBefore(time, mSampleZeroTime, mSampleRate);
}

int64_t SamplingConfiguration::SampleAtOrBefore(const GraphTime& time,
                                                const GraphTime& sampleZeroTime,
                                                double sampleRate) {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        return TimeToSample(time, sampleZeroTime, sampleRate);
    }
    const double samples = (time - sampleZeroTime) * sampleRate;
    if (std::isnan(samples) || samples >= kInt64Bound || samples < -kInt64Bound) {
        return SaturatingRound(samples);
    }
    // A sample's time, taken from a data interval and moved by whole periods, comes back off by the rounding of each
    // step, which grows with the distance from sample zero: far more than the epsilon of a time seconds into a store
    // or with a sample zero moved by a rate change. Within a small fraction of a period it is that sample.
    const double nearest = std::round(samples);
    const double tolerance =
        std::min(kHalfSample, std::max(kSampleFractionAtASample, std::fabs(samples) * kRoundingPerSample));
    if (std::fabs(samples - nearest) <= tolerance) {
        return static_cast<int64_t>(nearest);
    }
    return static_cast<int64_t>(std::floor(samples));
}

SampleInterval SamplingConfiguration::TimeRangeToSampleRange(const TimeRange& range) const {
    return TimeRangeToSampleRange(range, mSampleZeroTime, mSampleRate);
}

SampleInterval SamplingConfiguration::TimeRangeToSampleRange(const TimeRange& range,
                                                             const GraphTime& sampleZeroTime,
                                                             double sampleRate) {
    return {TimeToSample(range.mBegin, sampleZeroTime, sampleRate),
            TimeToSample(range.mEnd, sampleZeroTime, sampleRate)};
}

TimeRange SamplingConfiguration::SampleRangeToTimeRange(const SampleInterval& interval) const {
    return SampleRangeToTimeRange(interval, mSampleZeroTime, mSampleRate);
}

TimeRange SamplingConfiguration::SampleRangeToTimeRange(const SampleInterval& interval,
                                                        const GraphTime& sampleZeroTime,
                                                        double sampleRate) {
    return {SampleToTime(interval.mBegin, sampleZeroTime, sampleRate),
            SampleToTime(interval.mEnd, sampleZeroTime, sampleRate)};
}

bool SamplingConfiguration::operator==(const SamplingConfiguration& other) const {
    return mSampleRate == other.mSampleRate && mSampleZeroTime == other.mSampleZeroTime;
}

} // namespace Tervan
