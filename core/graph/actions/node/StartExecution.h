#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

namespace Tervan::Graph::NodeActions {

// Starts a node. Carried out by the node runtime's thunk. Clients send it, alone or routed to one node, through the
// generic converter (ToFromJsonConverter).
struct StartExecution : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StartExecution();

    // Reads nothing and checks nothing: the registry has already chosen this class by the object's "type".
    void FromValue(const rapidjson::Value& object);
    // {"type": "Tervan::Graph::NodeActions::StartExecution"}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
};

} // namespace Tervan::Graph::NodeActions
