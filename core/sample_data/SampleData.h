#pragma once

#include <cstdint>
#include <memory>

namespace Tervan::Graph {

// One chunk of a data collection with the absolute sample numbers it covers, half-open: mEndSample - mFirstSample is
// the chunk's sample count (0 for a chunk without samples).
template <typename T>
struct SampleData {
    std::shared_ptr<const T> mData;
    int64_t mFirstSample = 0;
    int64_t mEndSample = 0;
};

} // namespace Tervan::Graph
