/*
 * Defines NodeState's type id, and a Clone that hands the copying of the record to
 * CloneStateRecord.
 */
#include "graph/state/NodeState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(NodeState, "Tervan::Graph::NodeState")

NodeState::NodeState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> NodeState::Clone() const {
    return CloneStateRecord(*this);
}

NodeState::~NodeState() = default;

} // namespace Tervan::Graph
