#pragma once

#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>

namespace Tervan::Graph {

// Conversions between sample numbers and graph times by one sampling configuration, as the analyzer host node makes
// them. A sample rate of 0 places every sample at the zero time (not at the time of sample zero) and every time at
// sample 0.
class SampleTimeBase {
public:
    SampleTimeBase() = default;
    explicit SampleTimeBase(const SamplingConfiguration& configuration) : mConfiguration(configuration) {}

    GraphTime SampleToTime(int64_t sample) const {
        return mConfiguration.mSampleRate == 0.0 ? GraphTime() : mConfiguration.SampleToTime(sample);
    }
    // The nearest sample.
    int64_t TimeToSample(const GraphTime& time) const { return mConfiguration.TimeToSample(time); }

    const SamplingConfiguration& GetSamplingConfiguration() const { return mConfiguration; }

private:
    SamplingConfiguration mConfiguration;
};

} // namespace Tervan::Graph
