/*
 * Assigns the action's status over the one in the node's state without comparing them, so the
 * action applied last decides what is recorded.
 */
#include "graph/actions/node/SetSerializationStatus.h"

#include "graph/state/NodeState.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(SetSerializationStatus, "Tervan::Graph::NodeActions::SetSerializationStatus")

SetSerializationStatus::SetSerializationStatus() : Redux::Action(TypeId()) {}

bool SetSerializationStatus::Apply(Redux::State& state) const {
    dynamic_cast<NodeState&>(state).mSerializationStatus = mSerializationStatus;
    return true;
}

} // namespace Tervan::Graph::NodeActions
