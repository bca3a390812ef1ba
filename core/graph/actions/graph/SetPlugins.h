#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace Tervan::Graph::GraphActions {

// Names node kinds. The graph's list of node kinds is its factory's and never changes, so dispatching this changes
// nothing; the store still publishes the unchanged state.
struct SetPlugins : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetPlugins();

    // Checks "type", then reads "/plugins", an array of {"type": text}. "type" missing or not a string throws "json
    // value is not a string", another type id "unexpected type id"; "plugins" missing or not an array throws "json
    // value is not an array", an entry without a string "type" "json value is not a string".
    void FromValue(const rapidjson::Value& object);
    // {"type", "plugins"}, the entries in list order.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    std::vector<std::string> mPlugins;
};

} // namespace Tervan::Graph::GraphActions
