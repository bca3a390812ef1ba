#pragma once

#include <cstdint>

namespace Tervan {

// Half-open range of sample numbers: mBegin is the first sample in it, mEnd the first sample after it.
struct SampleInterval {
    int64_t mBegin = 0;
    int64_t mEnd = 0;

    constexpr bool Contains(int64_t sample) const noexcept { return mBegin <= sample && sample < mEnd; }

    friend constexpr bool operator==(const SampleInterval& left, const SampleInterval& right) noexcept {
        return left.mBegin == right.mBegin && left.mEnd == right.mEnd;
    }
};

} // namespace Tervan
