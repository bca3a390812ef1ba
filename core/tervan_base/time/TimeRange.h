#pragma once

#include "tervan_base/time/GraphTime.h"

namespace Tervan {

// A pair of graph times; begin is not required to lie before end.
struct TimeRange {
    GraphTime mBegin;
    GraphTime mEnd;

    // Begins equal and ends equal, each within its left operand's epsilon.
    bool operator==(const TimeRange& other) const { return mBegin == other.mBegin && mEnd == other.mEnd; }
    bool operator!=(const TimeRange& other) const { return !(*this == other); }
};

} // namespace Tervan
