#pragma once

#include "tervan_base/time/TimeRange.h"
#include "tervan_base/ToleranceValue.h"

namespace Tervan::Graph {

// The pulse at a cursor: seconds between the two edges that bound it, and those edges.
struct WidthMeasurement {
    ToleranceValue mWidth;
    TimeRange mGraphInterval;
};

} // namespace Tervan::Graph
