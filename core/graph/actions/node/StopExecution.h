#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::NodeActions {

// Stops a node. Carried out by the node runtime's thunk.
struct StopExecution : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StopExecution();
};

} // namespace Tervan::Graph::NodeActions
