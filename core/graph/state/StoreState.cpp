/*
 * Gives the store state base its type id and a Clone that copies a bare StoreState as exactly that
 * class.
 */
#include "graph/state/StoreState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(StoreState, "Tervan::Graph::StoreState")

StoreState::StoreState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> StoreState::Clone() const {
    return CloneStateRecord(*this);
}

StoreState::~StoreState() = default;

} // namespace Tervan::Graph
