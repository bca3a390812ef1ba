/*
 * Gives the cancel reply record its type id and a memory size that stays fixed whatever it holds.
 */
#include "graph/records/cancellation/CancelCompletedData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(CancelCompletedData, "Tervan::Graph::CancelCompletedData")

CancelCompletedData::CancelCompletedData() : Data(TypeId()) {}

size_t CancelCompletedData::GetMemoryBytes() const {
    return sizeof(CancelCompletedData);
}

} // namespace Tervan::Graph
