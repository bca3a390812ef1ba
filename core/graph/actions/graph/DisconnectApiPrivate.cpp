/*
 * Removes one recorded interface connection from the graph state by its id, or throws when there
 * is none.
 */
#include "graph/actions/graph/DisconnectApiPrivate.h"

#include "graph/state/GraphState.h"

#include <stdexcept>

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(DisconnectApiPrivate, "Tervan::Graph::GraphActions::DisconnectApiPrivate")

DisconnectApiPrivate::DisconnectApiPrivate() : Redux::Action(TypeId()) {}

bool DisconnectApiPrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    // erase returns how many entries went, so a single lookup both tests for the id and removes
    // it.
    if (graph.mApiConnections.erase(mId) == 0) {
        throw std::runtime_error("Provided id does not exist in mApiConnections");
    }
    return true;
}

} // namespace Tervan::Graph::GraphActions
