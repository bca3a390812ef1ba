/*
 * Removes one recorded pipe from the graph state by its id, or throws when there is none.
 */
#include "graph/actions/graph/RemovePipePrivate.h"

#include "graph/state/GraphState.h"

#include <stdexcept>

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(RemovePipePrivate, "Tervan::Graph::GraphActions::RemovePipePrivate")

RemovePipePrivate::RemovePipePrivate() : Redux::Action(TypeId()) {}

bool RemovePipePrivate::Apply(Redux::State& state) const {
    auto& graph = dynamic_cast<GraphState&>(state);
    // A count of 0 means the id was unknown and nothing has changed.
    if (graph.mPipes.erase(mId) == 0) {
        throw std::runtime_error("Pipe with specified id does not exist");
    }
    return true;
}

} // namespace Tervan::Graph::GraphActions
