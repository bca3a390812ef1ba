#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::NodeActions {

// Stops a node. Carried out by the node runtime's thunk.
struct StopExecution : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StopExecution();

    // The node stops only to start again at once, around a change of its connections or interfaces: its kernel is
    // suspended rather than shut down (Kernel::SuspendExecution). The start follows in the same dispatch, or, for a
    // graph node whose declared ports are wired, from its instance once the last of them is wired.
    bool mResumes = false;
};

} // namespace Tervan::Graph::NodeActions
