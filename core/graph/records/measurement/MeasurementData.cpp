/*
 * Gives the record its type id and reports a compile-time size, without reading any member.
 */
#include "graph/records/measurement/MeasurementData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(MeasurementData, "Tervan::Graph::MeasurementData")

MeasurementData::MeasurementData() : Data(TypeId()) {}

size_t MeasurementData::GetMemoryBytes() const {
    return sizeof(MeasurementData);
}

} // namespace Tervan::Graph
