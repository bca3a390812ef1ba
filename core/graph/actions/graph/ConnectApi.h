#pragma once

#include "graph/engine/ApiConnection.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Hands the programming interface of one child to an interface slot of another, as the connection `mId`. Carried
// out by the graph's thunk; ConnectApiPrivate checks and records it.
struct ConnectApi : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    ConnectApi();

    // Checks "type", then reads "/id" and "/connection" ({"fromNodeId", "toNodeId", "toApiIndex"}). "type" missing or
    // not a string throws "json value is not a string", another type id "unexpected type id"; an id that is not an
    // integer from 0 to 2^64 - 1, or a "connection" that is missing or not an object (its ids cannot be found),
    // throws "json value is not an uint64_t".
    void FromValue(const rapidjson::Value& object);
    // {"type", "id", "connection"}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    uint64_t mId = 0;
    ApiConnection mConnection;
};

} // namespace Tervan::Graph::GraphActions
