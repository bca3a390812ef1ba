#pragma once

#include "graph/engine/Data.h"
#include "graph/records/measurement/PeriodMeasurement.h"
#include "graph/records/measurement/RiseFallTimeMeasurement.h"
#include "graph/records/measurement/ValueAtTime.h"
#include "graph/records/measurement/WidthMeasurement.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/ToleranceValue.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Tervan::Graph {

// A measurer's answer to one MeasurementRequestData. Each measurement is optional: a measurer fills the ones it could
// take, and an empty one is left out of the JSON form.
class MeasurementData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id 0 at the zero time, no measurement.
    MeasurementData();

    // The size of the record itself, the same whichever measurements it holds.
    size_t GetMemoryBytes() const override;

    // The id of the request answered.
    uint64_t mId = 0;
    // The time the measurements refer to.
    GraphTime mCursorTime;
    // The sample value at the cursor.
    std::optional<ToleranceValue> mCursorValue;
    std::optional<ValueAtTime> mMinValue;
    std::optional<ValueAtTime> mMaxValue;
    // The pulse at the cursor, the cycle that begins with it, and one of its edges.
    std::optional<WidthMeasurement> mWidth;
    std::optional<PeriodMeasurement> mPeriod;
    std::optional<RiseFallTimeMeasurement> mRiseFallTime;
};

} // namespace Tervan::Graph
