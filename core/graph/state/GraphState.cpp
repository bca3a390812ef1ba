/*
 * Gives graph state records a type id and a polymorphic copy.
 */
#include "graph/state/GraphState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(GraphState, "Tervan::Graph::GraphState")

GraphState::GraphState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> GraphState::Clone() const {
    // Deduction uses the static type GraphState, so a derived object ends the process rather than
    // being sliced.
    return CloneStateRecord(*this);
}

GraphState::~GraphState() = default;

} // namespace Tervan::Graph
