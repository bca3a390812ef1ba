#include "graph_server/GraphStateData.h"

#include "graph_server/JsonNesting.h"
#include "graph_server/detail/ServerMessageJson.h"
#include "tervan_base/json/JsonParse.h"

#include <stdexcept>

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(GraphStateData, "Tervan::Graph::GraphStateData")

GraphStateData::GraphStateData() : Data(TypeId()) {}

size_t GraphStateData::GetMemoryBytes() const {
    return sizeof(GraphStateData);
}

GraphStateData GraphStateData::FromValue(const rapidjson::Value& value) {
    Detail::CheckMessageHeader(value, TypeId(), "GraphStateData FromValue: incorrect type");
    GraphStateData message;
    message.mId = Detail::Uint64Member(value, "/id");
    if (const rapidjson::Value* graphState = GetValueByPointer(value, "/graphState")) {
        // The copy recurses once per level.
        if (!IsJsonNestingWithin(*graphState, kMaxJsonDepth)) {
            throw std::runtime_error("json value is nested too deeply");
        }
        message.mGraphState.CopyFrom(*graphState, message.mGraphState.GetAllocator());
    }
    return message;
}

rapidjson::Value GraphStateData::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::TypeAndIdToValue(TypeId(), mId, allocator);
    if (mRequestId) {
        object.AddMember("requestId", rapidjson::Value(*mRequestId), allocator);
    }
    object.AddMember("graphState", rapidjson::Value(mGraphState, allocator), allocator);
    return object;
}

} // namespace Tervan
