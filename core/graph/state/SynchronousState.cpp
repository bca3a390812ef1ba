/*
 * Gives the fixed-rate stream base its type id and a Clone of its own; derived records override
 * Clone and initialize State themselves.
 */
#include "graph/state/SynchronousState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(SynchronousState, "Tervan::Graph::SynchronousState")

SynchronousState::SynchronousState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> SynchronousState::Clone() const {
    return CloneStateRecord(*this);
}

SynchronousState::~SynchronousState() = default;

} // namespace Tervan::Graph
