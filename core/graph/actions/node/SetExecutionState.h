#pragma once

#include "graph/state/NodeExecutionState.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::NodeActions {

// Moves a node along its execution state machine. Stopped is reached from every state; Invalid and Executing only
// from Stopped. Requesting the current state changes nothing.
struct SetExecutionState : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetExecutionState();

    // Throws std::runtime_error for a transition the machine does not have, std::bad_cast for a state that is not a
    // NodeState.
    bool Apply(Redux::State& state) const override;

    NodeExecutionState mState = NodeExecutionState::Invalid;
};

} // namespace Tervan::Graph::NodeActions
