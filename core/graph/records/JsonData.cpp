/*
 * Gives JsonData its type id and reports the document's parse stack capacity as its size.
 */
#include "graph/records/JsonData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(JsonData, "Tervan::Graph::JsonData")

JsonData::JsonData() : Data(TypeId()) {}

size_t JsonData::GetMemoryBytes() const {
    return mDocument.GetStackCapacity();
}

} // namespace Tervan::Graph
