#include "tervan_base/time/SamplingConfiguration.h"

#include <cmath>
#include <limits>

namespace Tervan {
namespace {

// 2^63: the first double above the int64 range.
constexpr double kInt64Bound = 9223372036854775808.0;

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
    // The product may land a hair either side of a whole sample: the times themselves decide.
    auto sample = static_cast<int64_t>(std::floor(samples));
    if (sample < std::numeric_limits<int64_t>::max() &&
        SampleToTime(sample + 1, sampleZeroTime, sampleRate) <= time) {
        ++sample;
    } else if (sample > std::numeric_limits<int64_t>::min() &&
               time < SampleToTime(sample, sampleZeroTime, sampleRate)) {
        --sample;
    }
    return sample;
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
