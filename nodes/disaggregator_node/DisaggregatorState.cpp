/*
 * Defines the type id and the copying of the disaggregator's state record; Redux::State is a
 * virtual base, so this most derived class passes it the type id itself.
 */
#include "disaggregator_node/DisaggregatorState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DisaggregatorState, "Tervan::Graph::DisaggregatorState")

DisaggregatorState::DisaggregatorState() : Redux::State(TypeId()) {}

DisaggregatorState::DisaggregatorState(const DisaggregatorState& other) = default;

std::shared_ptr<Redux::State> DisaggregatorState::Clone() const {
    return CloneStateRecord(*this);
}

DisaggregatorState::~DisaggregatorState() = default;

} // namespace Tervan::Graph
