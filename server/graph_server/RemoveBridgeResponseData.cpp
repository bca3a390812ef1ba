/*
 * Writes the reply to a bridge removal as its type name and id.
 */
#include "graph_server/RemoveBridgeResponseData.h"

#include "graph_server/detail/ServerMessageJson.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(RemoveBridgeResponseData, "Tervan::Graph::RemoveBridgeResponseData")

RemoveBridgeResponseData::RemoveBridgeResponseData() : Data(TypeId()) {}

size_t RemoveBridgeResponseData::GetMemoryBytes() const {
    return sizeof(RemoveBridgeResponseData);
}

rapidjson::Value RemoveBridgeResponseData::ToValue(JsonAllocator& allocator) const {
    // The type name is copied into `allocator`, so the returned value must not outlive it.
    return Detail::TypeAndIdToValue(TypeId(), mId, allocator);
}

} // namespace Tervan
