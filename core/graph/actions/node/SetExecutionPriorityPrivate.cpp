/*
 * Overwrites the priority in the node's state and does nothing more: the worker is not touched
 * here, and the number is stored without a range check.
 */
#include "graph/actions/node/SetExecutionPriorityPrivate.h"

#include "graph/state/NodeState.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(SetExecutionPriorityPrivate, "Tervan::Graph::NodeActions::SetExecutionPriorityPrivate")

SetExecutionPriorityPrivate::SetExecutionPriorityPrivate() : Redux::Action(TypeId()) {}

bool SetExecutionPriorityPrivate::Apply(Redux::State& state) const {
    dynamic_cast<NodeState&>(state).mExecutionPriority = mPriority;
    return true;
}

} // namespace Tervan::Graph::NodeActions
