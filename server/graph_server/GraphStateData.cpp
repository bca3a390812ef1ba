/*
 * Converts a graph state message between its JSON object form and its fields, and also writes the
 * same message straight to text. FromValue and ToValue work on a parsed tree and copy the whole
 * state, while ToText splices a state that is already serialized between the small members, so a
 * large state is neither parsed nor copied as a tree.
 */
#include "graph_server/GraphStateData.h"

#include "graph_server/JsonNesting.h"
#include "graph_server/detail/ServerMessageJson.h"
#include "tervan_base/json/JsonParse.h"

#include <stdexcept>
#include <string>
#include <string_view>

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
    // A value without a graph state is accepted, and mGraphState then stays as constructed.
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
    // AddMember takes over the value it is given, so the state is first copied into the caller's
    // allocator and this const message keeps its own.
    object.AddMember("graphState", rapidjson::Value(mGraphState, allocator), allocator);
    return object;
}

// The graph state's text goes in unchecked, so the caller must pass one complete JSON value; an
// empty view would leave nothing after the colon.
std::string GraphStateData::ToText(uint64_t id,
                                   std::optional<uint64_t> requestId,
                                   std::string_view graphState,
                                   const RequestMeta& meta) {
    // The small members are written through their own writers, in memory of their own, so that only the graph state's
    // text is copied as it is.
    char memory[512];
    // The allocator uses the stack buffer first and takes heap chunks only once that is full.
    JsonAllocator allocator(memory, sizeof(memory), sizeof(memory));
    rapidjson::Value head = Detail::TypeAndIdToValue(TypeId(), id, allocator);
    if (requestId) {
        head.AddMember("requestId", rapidjson::Value(*requestId), allocator);
    }
    const std::string headText = JsonToString(head, false);
    const std::string metaText = JsonToString(meta.ToValue(allocator), false);

    static constexpr std::string_view kGraphState = R"(,"graphState":)";
    static constexpr std::string_view kMeta = R"(,"meta":)";
    std::string text;
    text.reserve(headText.size() + kGraphState.size() + graphState.size() + kMeta.size() + metaText.size() + 1);
    // Both spliced keys start with a comma, which relies on the head already holding members:
    // {"id":1} becomes {"id":1 and then {"id":1,"graphState":.
    text.append(headText, 0, headText.size() - 1); // without its closing brace
    text.append(kGraphState);
    text.append(graphState);
    text.append(kMeta);
    text.append(metaText);
    text.push_back('}');
    return text;
}

} // namespace Tervan
