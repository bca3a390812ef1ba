/*
 * Overwrites the byte count in the node's state; the value is a total, not a delta, so 100
 * followed by 40 leaves 40.
 */
#include "graph/actions/node/SetMemoryBytes.h"

#include "graph/state/NodeState.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(SetMemoryBytes, "Tervan::Graph::NodeActions::SetMemoryBytes")

SetMemoryBytes::SetMemoryBytes() : Redux::Action(TypeId()) {}

bool SetMemoryBytes::Apply(Redux::State& state) const {
    dynamic_cast<NodeState&>(state).mMemoryBytes = mMemoryBytes;
    return true;
}

} // namespace Tervan::Graph::NodeActions
