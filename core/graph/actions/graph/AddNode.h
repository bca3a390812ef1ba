#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace Tervan::Graph::GraphActions {

// Adds a child node of the kind `mNodeType` under the id `mId`, named `mName`. Carried out by the graph's thunk;
// AddNodePrivate checks and records it.
struct AddNode : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    AddNode();

    // Checks "type", then reads "/id", "/name", "/nodeType". "type" missing or not a string throws "json value is not
    // a string", another type id "unexpected type id"; an id that is not an integer from 0 to 2^64 - 1 throws "json
    // value is not an uint64_t", a name or node type that is not a string "json value is not a string".
    void FromValue(const rapidjson::Value& object);
    // {"type", "id", "name", "nodeType"}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    uint64_t mId = 0;
    std::string mName;
    std::string mNodeType;
};

} // namespace Tervan::Graph::GraphActions
