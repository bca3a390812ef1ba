#pragma once

#include <algorithm>
#include <cstdint>

namespace Tervan::Graph {

// The extremes of a run of samples. The default value is the empty pair: it covers no sample, and merging any pair
// into it gives that pair.
struct MinMax {
    int16_t mMin = 32767;
    int16_t mMax = -32768;

    constexpr MinMax() noexcept = default;
    constexpr MinMax(int16_t min, int16_t max) noexcept : mMin(min), mMax(max) {}

    constexpr void Merge(const MinMax& other) noexcept {
        mMin = std::min(mMin, other.mMin);
        mMax = std::max(mMax, other.mMax);
    }

    friend constexpr bool operator==(const MinMax& left, const MinMax& right) noexcept = default;
};

} // namespace Tervan::Graph
