#pragma once

#include "tervan_base/time/GraphTime.h"
#include "tervan_base/ToleranceValue.h"

namespace Tervan::Graph {

// A sample value, in the stores' sample units, and the time of that sample.
struct ValueAtTime {
    ToleranceValue mValue;
    GraphTime mTime;
};

} // namespace Tervan::Graph
