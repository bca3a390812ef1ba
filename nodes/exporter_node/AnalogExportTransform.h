#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Tervan::Graph {

// Turns raw analog samples into the values of an export: sample * multiplier + offset in double precision, rounded
// to the nearest single-precision value. Bound to the value configuration in force when the analog exporter got it.
struct AnalogExportTransform {
    double mMultiplier = 1.0;
    double mOffset = 0.0;

    // One value per sample into `values`, which must be as long as `samples`.
    void Convert(std::span<const int16_t> samples, std::span<float> values) const;
    // One value per sample, in order; the number of the first sample does not matter.
    std::vector<float> operator()(const std::vector<int16_t>& samples, int64_t firstSampleNumber) const;
};

} // namespace Tervan::Graph
