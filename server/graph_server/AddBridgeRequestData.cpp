/*
 * Fills the request from parsed JSON, the two ids first and the nested bridge last, so the first
 * bad field decides which exception the caller sees.
 */
#include "graph_server/AddBridgeRequestData.h"

#include "graph_server/detail/ServerMessageJson.h"

#include <stdexcept>

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(AddBridgeRequestData, "Tervan::Graph::AddBridgeRequestData")

AddBridgeRequestData::AddBridgeRequestData() : Data(TypeId()) {}

size_t AddBridgeRequestData::GetMemoryBytes() const {
    return sizeof(AddBridgeRequestData);
}

AddBridgeRequestData AddBridgeRequestData::FromValue(const rapidjson::Value& value) {
    AddBridgeRequestData message;
    message.mId = Detail::Uint64Member(value, "/id");
    message.mBridgeId = Detail::Uint64Member(value, "/bridgeId");
    const rapidjson::Value* bridge = GetValueByPointer(value, "/bridge");
    // Tested before the dereference below; a bridge that is present but not an object gets the
    // same text from Bridge::FromValue.
    if (bridge == nullptr) {
        throw std::runtime_error("json value is not an object");
    }
    message.mBridge = Bridge::FromValue(*bridge);
    return message;
}

} // namespace Tervan
