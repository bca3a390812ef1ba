#pragma once

#include "tervan_base/time/TimeRange.h"
#include "tervan_base/ToleranceValue.h"

namespace Tervan::Graph {

// One full cycle: its length in seconds, its frequency in hertz, the fraction of it the pulse takes (0 to 1) and its
// span.
struct PeriodMeasurement {
    ToleranceValue mPeriod;
    ToleranceValue mFrequency;
    ToleranceValue mDutyCycle;
    TimeRange mGraphInterval;
};

} // namespace Tervan::Graph
