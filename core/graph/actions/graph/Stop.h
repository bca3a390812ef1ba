#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

namespace Tervan::Graph::GraphActions {

// Stops the graph and every child it holds now. Carried out by the graph's thunk.
struct Stop : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    Stop();

    // Checks "type" ("json value is not a string" when missing or not a string, "unexpected type id" for another
    // id); every other member is ignored.
    void FromValue(const rapidjson::Value& object);
    // {"type"}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
};

} // namespace Tervan::Graph::GraphActions
