#pragma once

#include "graph/engine/Data.h"
#include "graph_server/RequestMeta.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tervan {

// The state of a session's graph, sent as the reply to a list of graph actions and after later changes. Its type id
// is "Tervan::Graph::GraphStateData".
class GraphStateData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id 0, no request id, an empty (null) graph state.
    GraphStateData();

    // The size of the message object itself, without its document.
    size_t GetMemoryBytes() const override;

    // Checks that `value` is an object ("json value is not an object") whose "type" is a string ("json value is not a
    // string") naming this class ("GraphStateData FromValue: incorrect type"), reads "id" ("json value is not an
    // uint64_t") and copies "graphState" into the message's own document (left null when absent). "requestId" is not
    // read. A graph state nested deeper than the JSON helpers accept throws std::runtime_error
    // "json value is nested too deeply" before anything is copied.
    static GraphStateData FromValue(const rapidjson::Value& value);

    // {"type", "id", "requestId" (only when present), "graphState" (a copy made with `allocator`)}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    // The message with `meta` added as its last member, written as compact text around a graph state already written
    // compactly (`graphState`, taken as it is): the text the message's value with its "meta" set writes.
    static std::string ToText(uint64_t id,
                              std::optional<uint64_t> requestId,
                              std::string_view graphState,
                              const RequestMeta& meta);

    uint64_t mId = 0;
    // The id of the graph action request this message answers; absent for a publication after a change.
    std::optional<uint64_t> mRequestId;
    // The graph state's JSON, with an allocator of its own.
    rapidjson::Document mGraphState;
};

} // namespace Tervan
