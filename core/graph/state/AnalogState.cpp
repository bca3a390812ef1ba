/*
 * Gives analog records their type id and copying; a further derived class's constructor must
 * initialise the virtual Redux::State base itself.
 */
#include "graph/state/AnalogState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogState, "Tervan::Graph::AnalogState")

AnalogState::AnalogState() : Redux::State(TypeId()) {}

std::shared_ptr<Redux::State> AnalogState::Clone() const {
    return CloneStateRecord(*this);
}

AnalogState::~AnalogState() = default;

} // namespace Tervan::Graph
