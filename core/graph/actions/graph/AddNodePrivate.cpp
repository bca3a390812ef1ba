/*
 * Admits a new child to the graph state's node map. Every check runs before the single write, so a
 * refused node leaves the state as it was.
 */
#include "graph/actions/graph/AddNodePrivate.h"

#include "graph/state/GraphState.h"

#include <algorithm>
#include <stdexcept>

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(AddNodePrivate, "Tervan::Graph::GraphActions::AddNodePrivate")

AddNodePrivate::AddNodePrivate() : Redux::Action(TypeId()) {}

bool AddNodePrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    if (mId == 0) {
        throw std::runtime_error("A node cannot be given Id 0; this Id is reserved for the Graph");
    }
    if (graph.mNodes.contains(mId)) {
        throw std::runtime_error("Node with specified id already exists");
    }
    if (std::find(graph.mPlugins.begin(), graph.mPlugins.end(), mNodeType) == graph.mPlugins.end()) {
        throw std::runtime_error("mNodeType does not match any of the types in mPlugins");
    }
    // The null entry already claims the id: a second action with the same id fails the check
    // above, even before any node state is recorded.
    graph.mNodes.emplace(mId, nullptr);
    return true;
}

} // namespace Tervan::Graph::GraphActions
