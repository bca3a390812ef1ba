#pragma once

#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>

namespace Tervan::Graph {

// Where what a collection appends next lies: its rate with the time of the next sample as sample zero, and the number
// that sample gets (the running count).
struct NextSample {
    SamplingConfiguration mConfiguration;
    int64_t mSampleNumber = 0;
};

} // namespace Tervan::Graph
