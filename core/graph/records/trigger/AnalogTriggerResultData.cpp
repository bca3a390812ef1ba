/*
 * Defines the result record's type id, which the constructor hands to Data, and its fixed memory
 * size.
 */
#include "graph/records/trigger/AnalogTriggerResultData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogTriggerResultData, "Tervan::Graph::AnalogTriggerResultData")

AnalogTriggerResultData::AnalogTriggerResultData() : Data(TypeId()) {}

size_t AnalogTriggerResultData::GetMemoryBytes() const {
    return sizeof(AnalogTriggerResultData);
}

} // namespace Tervan::Graph
