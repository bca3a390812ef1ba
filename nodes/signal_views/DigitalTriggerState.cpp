#include "signal_views/DigitalTriggerState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalTriggerState, "Tervan::Graph::DigitalTriggerState")

DigitalTriggerState::DigitalTriggerState() : Redux::State(TypeId()) {}

DigitalTriggerState::DigitalTriggerState(const DigitalTriggerState& other) = default;

std::shared_ptr<Redux::State> DigitalTriggerState::Clone() const {
    return CloneStateRecord(*this);
}

DigitalTriggerState::~DigitalTriggerState() = default;

} // namespace Tervan::Graph
