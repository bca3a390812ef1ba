#pragma once

#include "tervan_base/time/GraphTime.h"

#include <cstdint>
#include <vector>

namespace Tervan::Graph {

// Raw samples of a rendered span, handed over when the view is zoomed in far enough to show single samples.
struct ValueSet {
    // In the channel's raw sample units.
    std::vector<int16_t> mValues;
    // The time of mValues[0].
    GraphTime mFirstSampleTime;
    // Samples per second.
    double mSampleRate = 0.0;
};

} // namespace Tervan::Graph
