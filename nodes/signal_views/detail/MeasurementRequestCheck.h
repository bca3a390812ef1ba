#pragma once

// What the analog and digital measurers share: the checks a request passes before it is measured, and the result
// that answers a request which cannot be measured.

#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

namespace Tervan::Graph::Detail {

// The answer to a request that cannot be measured: its id and its own cursor time, nothing measured.
inline std::shared_ptr<MeasurementData> MakeUnmeasuredResult(const MeasurementRequestData& request) {
    auto result = std::make_shared<MeasurementData>();
    result->mId = request.mId;
    result->mCursorTime = request.mCursorTime;
    return result;
}

// Whether the configuration can place samples in time: a positive finite rate.
inline bool HasUsableSampleRate(const SamplingConfiguration& configuration) {
    return std::isfinite(configuration.mSampleRate) && configuration.mSampleRate > 0.0;
}

// The sample nearest to `time`, halves rounded away from zero; none when the time is not finite or its sample number
// lies outside the 64-bit range. The configuration must have a usable rate.
inline std::optional<int64_t> NearestSample(const GraphTime& time, const SamplingConfiguration& configuration) {
    // 2^63: the first double above the int64 range.
    constexpr double kInt64Bound = 9223372036854775808.0;
    const double sample = (time - configuration.mSampleZeroTime) * configuration.mSampleRate;
    if (!std::isfinite(sample) || sample >= kInt64Bound || sample <= -kInt64Bound) {
        return std::nullopt;
    }
    return std::llround(sample);
}

} // namespace Tervan::Graph::Detail
