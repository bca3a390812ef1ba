#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::NodeActions {

// Stops a node. Carried out by the node runtime's thunk.
struct StopExecution : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StopExecution();

    // The node stops only to start again in the same dispatch, around a change of its connections or interfaces: its
    // kernel is suspended rather than shut down (Kernel::SuspendExecution).
    bool mResumes = false;
};

} // namespace Tervan::Graph::NodeActions
