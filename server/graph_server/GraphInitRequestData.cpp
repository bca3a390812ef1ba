/*
 * Reads a session request from JSON, checking the header first so that a message of another type
 * is refused before its fields are looked at.
 */
#include "graph_server/GraphInitRequestData.h"

#include "graph_server/detail/ServerMessageJson.h"
#include "tervan_base/json/JsonHelpers.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(GraphInitRequestData, "Tervan::Graph::GraphInitRequestData")

GraphInitRequestData::GraphInitRequestData() : Data(TypeId()) {}

size_t GraphInitRequestData::GetMemoryBytes() const {
    return sizeof(GraphInitRequestData);
}

GraphInitRequestData GraphInitRequestData::FromValue(const rapidjson::Value& value) {
    Detail::CheckMessageHeader(value, TypeId(), "GraphInitRequestData FromValue: incorrect type");
    GraphInitRequestData message;
    message.mId = Detail::Uint64Member(value, "/id");
    // No range is imposed here: zero and negative session ids pass, and 0 looks the same as the
    // default.
    IntFromJson(message.mNewSessionId, GetValueByPointer(value, "/newSessionId"));
    return message;
}

} // namespace Tervan
