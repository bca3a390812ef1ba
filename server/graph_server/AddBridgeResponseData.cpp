/*
 * Builds the JSON reply from the type id and mId. The constructor gives the base class the same
 * type id, so the object and its JSON agree on the type.
 */
#include "graph_server/AddBridgeResponseData.h"

#include "graph_server/detail/ServerMessageJson.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(AddBridgeResponseData, "Tervan::Graph::AddBridgeResponseData")

AddBridgeResponseData::AddBridgeResponseData() : Data(TypeId()) {}

size_t AddBridgeResponseData::GetMemoryBytes() const {
    return sizeof(AddBridgeResponseData);
}

rapidjson::Value AddBridgeResponseData::ToValue(JsonAllocator& allocator) const {
    return Detail::TypeAndIdToValue(TypeId(), mId, allocator);
}

} // namespace Tervan
