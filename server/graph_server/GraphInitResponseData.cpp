/*
 * Builds the JSON reply from the type id and mId; the sender copies the request's id into mId
 * first, so that the client can match the two.
 */
#include "graph_server/GraphInitResponseData.h"

#include "graph_server/detail/ServerMessageJson.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(GraphInitResponseData, "Tervan::Graph::GraphInitResponseData")

GraphInitResponseData::GraphInitResponseData() : Data(TypeId()) {}

size_t GraphInitResponseData::GetMemoryBytes() const {
    return sizeof(GraphInitResponseData);
}

rapidjson::Value GraphInitResponseData::ToValue(JsonAllocator& allocator) const {
    return Detail::TypeAndIdToValue(TypeId(), mId, allocator);
}

} // namespace Tervan
