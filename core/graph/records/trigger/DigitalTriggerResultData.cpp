/*
 * Defines the type id of the digital trigger result and reports its memory as the fixed class
 * size.
 */
#include "graph/records/trigger/DigitalTriggerResultData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalTriggerResultData, "Tervan::Graph::DigitalTriggerResultData")

DigitalTriggerResultData::DigitalTriggerResultData() : Data(TypeId()) {}

size_t DigitalTriggerResultData::GetMemoryBytes() const {
    return sizeof(DigitalTriggerResultData);
}

} // namespace Tervan::Graph
