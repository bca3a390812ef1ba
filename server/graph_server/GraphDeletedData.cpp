/*
 * Builds the JSON notice from the type id and mId, which the sender must set beforehand, as it
 * otherwise goes out as 0.
 */
#include "graph_server/GraphDeletedData.h"

#include "graph_server/detail/ServerMessageJson.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(GraphDeletedData, "Tervan::Graph::GraphDeletedData")

GraphDeletedData::GraphDeletedData() : Data(TypeId()) {}

size_t GraphDeletedData::GetMemoryBytes() const {
    return sizeof(GraphDeletedData);
}

rapidjson::Value GraphDeletedData::ToValue(JsonAllocator& allocator) const {
    return Detail::TypeAndIdToValue(TypeId(), mId, allocator);
}

} // namespace Tervan
