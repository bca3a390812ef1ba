#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::NodeActions {

// Asks a node to check again whether its kernel has work. Carried out by the node runtime's thunk.
struct CheckIfShouldProcess : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    CheckIfShouldProcess();
};

} // namespace Tervan::Graph::NodeActions
