/*
 * Copies the action's name over the one in the node's state; an empty name is stored like any
 * other.
 */
#include "graph/actions/node/SetName.h"

#include "graph/state/NodeState.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(SetName, "Tervan::Graph::NodeActions::SetName")

SetName::SetName() : Redux::Action(TypeId()) {}

bool SetName::Apply(Redux::State& state) const {
    dynamic_cast<NodeState&>(state).mName = mName;
    return true;
}

} // namespace Tervan::Graph::NodeActions
