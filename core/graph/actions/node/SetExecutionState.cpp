/*
 * Checks a requested execution state against the node's current one and stores it only if the
 * transition is allowed.
 */
#include "graph/actions/node/SetExecutionState.h"

#include "graph/state/NodeState.h"

#include <stdexcept>

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(SetExecutionState, "Tervan::Graph::NodeActions::SetExecutionState")

SetExecutionState::SetExecutionState() : Redux::Action(TypeId()) {}

bool SetExecutionState::Apply(Redux::State& state) const {
    NodeState& node = dynamic_cast<NodeState&>(state);
    const NodeExecutionState current = node.mExecutionState;
    // Comes before the switch so that repeating a state succeeds: Executing->Executing would
    // otherwise throw below, because current is not Stopped.
    if (mState == current) {
        return true;
    }
    switch (mState) {
        // Needs no look at current, which makes Stopped the way between the other two: Invalid to
        // Executing takes two actions.
        case NodeExecutionState::Stopped:
            break;
        case NodeExecutionState::Invalid:
            if (current != NodeExecutionState::Stopped) {
                throw std::runtime_error("Only Stopped->Invalid is a valid transition to NodeExecutionState::Invalid");
            }
            break;
        case NodeExecutionState::Executing:
            if (current != NodeExecutionState::Stopped) {
                throw std::runtime_error(
                    "Only Stopped->Executing is a valid transition to NodeExecutionState::Executing");
            }
            break;
        default:
            throw std::runtime_error("Unknown mExecutionState");
    }
    // Refused transitions have thrown by now, so they leave the node's state unchanged.
    node.mExecutionState = mState;
    return true;
}

} // namespace Tervan::Graph::NodeActions
