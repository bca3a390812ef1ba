#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Removes the child node `mId`. Carried out by the graph's thunk; RemoveNodePrivate checks and records it.
struct RemoveNode : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    RemoveNode();

    // Checks "type", then reads "/id". "type" missing or not a string throws "json value is not a string", another
    // type id "unexpected type id"; an id that is not an integer from 0 to 2^64 - 1 throws "json value is not an
    // uint64_t".
    void FromValue(const rapidjson::Value& object);
    // {"type", "id"}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    uint64_t mId = 0;
};

} // namespace Tervan::Graph::GraphActions
