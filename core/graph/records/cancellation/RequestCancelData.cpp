/*
 * Ties the cancel request record to its type id and reports its size as a constant.
 */
#include "graph/records/cancellation/RequestCancelData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(RequestCancelData, "Tervan::Graph::RequestCancelData")

RequestCancelData::RequestCancelData() : Data(TypeId()) {}

size_t RequestCancelData::GetMemoryBytes() const {
    return sizeof(RequestCancelData);
}

} // namespace Tervan::Graph
