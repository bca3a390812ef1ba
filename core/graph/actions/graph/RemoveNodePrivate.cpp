/*
 * Takes a child out of the recorded nodes, provided that no recorded pipe still starts or ends at
 * it.
 */
#include "graph/actions/graph/RemoveNodePrivate.h"

#include "graph/state/GraphState.h"

#include <algorithm>
#include <stdexcept>

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(RemoveNodePrivate, "Tervan::Graph::GraphActions::RemoveNodePrivate")

RemoveNodePrivate::RemoveNodePrivate() : Redux::Action(TypeId()) {}

bool RemoveNodePrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    const auto node = graph.mNodes.find(mId);
    if (node == graph.mNodes.end()) {
        throw std::runtime_error("Node with specified id does not exist");
    }
    // Pipes are keyed by their own id, so finding a node's pipes means going through them all.
    const bool hasPipes = std::any_of(graph.mPipes.begin(), graph.mPipes.end(), [this](const auto& entry) {
        return entry.second.mFrom.mNodeId == mId || entry.second.mTo.mNodeId == mId;
    });
    if (hasPipes) {
        throw std::runtime_error("Cannot remove node that still has pipe connections");
    }
    // Both checks come before this line, so a refused removal leaves the state as it was.
    graph.mNodes.erase(node);
    return true;
}

} // namespace Tervan::Graph::GraphActions
