/*
 * Swaps in a child's newest recorded state, if the graph still holds that child.
 */
#include "graph/actions/graph/UpdateNodePrivate.h"

#include "graph/state/GraphState.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(UpdateNodePrivate, "Tervan::Graph::GraphActions::UpdateNodePrivate")

UpdateNodePrivate::UpdateNodePrivate() : Redux::Action(TypeId()) {}

bool UpdateNodePrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    const auto node = graph.mNodes.find(mNodeId);
    // Looking up with find, not operator[], keeps a late update from bringing a removed child
    // back.
    if (node != graph.mNodes.end()) {
        node->second = mNodeState;
    }
    return true;
}

} // namespace Tervan::Graph::GraphActions
