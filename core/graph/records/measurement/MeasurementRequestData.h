#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph {

// A client's request for the measurements of one signal around a cursor; a measurer answers it with one
// MeasurementData carrying the same id.
class MeasurementRequestData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    static constexpr double kDefaultValueSignificanceThreshold = 0.05;

    // Id 0 at the zero time.
    MeasurementRequestData();
    MeasurementRequestData(uint64_t id, const GraphTime& cursorTime);

    // The size of the record itself; it holds nothing on the heap.
    size_t GetMemoryBytes() const override;

    // Chosen by the client and echoed in the result.
    uint64_t mId = 0;
    // Where to measure.
    GraphTime mCursorTime;
    // In the stores' sample units; only the analog measurer uses it.
    double mValueSignificanceThreshold = kDefaultValueSignificanceThreshold;
};

} // namespace Tervan::Graph
