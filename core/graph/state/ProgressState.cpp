/*
 * Defines ProgressState's type id, and a Clone for records of exactly this class, which delegates
 * to CloneStateRecord.
 */
#include "graph/state/ProgressState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(ProgressState, "Tervan::Graph::ProgressState")

ProgressState::ProgressState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> ProgressState::Clone() const {
    return CloneStateRecord(*this);
}

ProgressState::~ProgressState() = default;

} // namespace Tervan::Graph
