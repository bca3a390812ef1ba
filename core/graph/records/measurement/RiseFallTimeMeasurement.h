#pragma once

#include "tervan_base/time/TimeRange.h"
#include "tervan_base/ToleranceValue.h"

namespace Tervan::Graph {

// An edge: seconds from its 10 % point to its 90 % point, the sample values at those points, and the span between
// them.
struct RiseFallTimeMeasurement {
    ToleranceValue mRiseFallTime;
    ToleranceValue mTenPercentValue;
    ToleranceValue mNinetyPercentValue;
    TimeRange mGraphInterval;
};

} // namespace Tervan::Graph
