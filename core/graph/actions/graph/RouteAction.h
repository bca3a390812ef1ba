#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <memory>

namespace Tervan::Graph::GraphActions {

// Dispatches `mAction` into the store of the child `mNodeId`. Carried out by the graph's thunk. Its JSON form is
// converted by RouteActionJsonConverter, since the routed action can only be converted through a registry.
struct RouteAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    RouteAction();

    uint64_t mNodeId = 0;
    // Owned by the route and destroyed with it; empty only until the route has been read.
    std::unique_ptr<Redux::Action> mAction;
};

} // namespace Tervan::Graph::GraphActions
