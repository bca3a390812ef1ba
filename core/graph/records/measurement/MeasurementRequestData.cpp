/*
 * Builds the request record under its own type id; both constructors leave the significance
 * threshold at its in-class default, so a caller sets another one afterwards.
 */
#include "graph/records/measurement/MeasurementRequestData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(MeasurementRequestData, "Tervan::Graph::MeasurementRequestData")

MeasurementRequestData::MeasurementRequestData() : Data(TypeId()) {}

MeasurementRequestData::MeasurementRequestData(uint64_t id, const GraphTime& cursorTime)
    : Data(TypeId()), mId(id), mCursorTime(cursorTime) {}

size_t MeasurementRequestData::GetMemoryBytes() const {
    return sizeof(MeasurementRequestData);
}

} // namespace Tervan::Graph
