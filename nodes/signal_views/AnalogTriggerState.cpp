/*
 * Constructs the shared base Redux::State with this type's own id, which C++ leaves to the most
 * derived class, and clones by handing itself to CloneStateRecord.
 */
#include "signal_views/AnalogTriggerState.h"

#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogTriggerState, "Tervan::Graph::AnalogTriggerState")

AnalogTriggerState::AnalogTriggerState() : Redux::State(TypeId()) {}

AnalogTriggerState::AnalogTriggerState(const AnalogTriggerState& other) = default;

std::shared_ptr<Redux::State> AnalogTriggerState::Clone() const {
    return CloneStateRecord(*this);
}

AnalogTriggerState::~AnalogTriggerState() = default;

} // namespace Tervan::Graph
