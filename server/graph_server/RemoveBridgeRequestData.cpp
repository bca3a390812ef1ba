/*
 * Reads a bridge removal request from JSON; a member that is missing or not an unsigned 64-bit
 * integer throws, so no half-read message is returned.
 */
#include "graph_server/RemoveBridgeRequestData.h"

#include "graph_server/detail/ServerMessageJson.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(RemoveBridgeRequestData, "Tervan::Graph::RemoveBridgeRequestData")

RemoveBridgeRequestData::RemoveBridgeRequestData() : Data(TypeId()) {}

size_t RemoveBridgeRequestData::GetMemoryBytes() const {
    return sizeof(RemoveBridgeRequestData);
}

RemoveBridgeRequestData RemoveBridgeRequestData::FromValue(const rapidjson::Value& value) {
    RemoveBridgeRequestData message;
    // Read first, so its failure hides one in "bridgeId".
    message.mId = Detail::Uint64Member(value, "/id");
    message.mBridgeId = Detail::Uint64Member(value, "/bridgeId");
    return message;
}

} // namespace Tervan
