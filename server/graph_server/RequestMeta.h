#pragma once

#include "graph/state/EnumeratorNames.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tervan {

// Where a request goes and where a message comes from: the "meta" member of every request and of every message the
// server sends. Each member may be absent.
struct RequestMeta {
    struct Destination_impl {
        enum class Destination : int32_t {
            Graph = 0,       // an input pipe of a session's graph
            GraphServer = 1, // the server's own handlers
        };
    };
    using Destination = Destination_impl::Destination;

    std::optional<std::string> mPortName;
    std::optional<int32_t> mPortIndex;
    std::optional<Destination> mDestination;
    std::optional<int32_t> mSessionId;

    // Reads "portName", "portIndex", "destination" and "sessionId", in this order. `value` must be an object ("json
    // value is not an object"). An absent or null member stays absent; an empty object or array gives the member its
    // default (empty string, 0, Graph). Otherwise the names must be strings ("json value is not a string"), the
    // numbers 32-bit signed integers ("json value is not an int"), and the destination the string "Graph" or
    // "GraphServer" ("No such value" for another string, "json value is not a string" for another kind).
    static RequestMeta FromValue(const rapidjson::Value& value);

    // An object with the present members, in the order above; the destination by name ("No such string" for a value
    // outside the enumeration).
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
};

} // namespace Tervan

template <>
struct Tervan::Graph::EnumeratorNames<Tervan::RequestMeta::Destination> {
    static constexpr std::array<std::string_view, 2> kNames{"Graph", "GraphServer"};
};
