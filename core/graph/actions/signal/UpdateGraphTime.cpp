#include "graph/actions/signal/UpdateGraphTime.h"

#include "graph/state/ProgressState.h"

namespace Tervan::Graph::ProgressActions {

// The text differs from the class's namespace; it never leaves the node, so only its uniqueness matters.
TERVAN_DEFINE_TYPE_ID(UpdateGraphTime, "Tervan::Graph::AnalogActions::UpdateGraphTime")

UpdateGraphTime::UpdateGraphTime() : Redux::Action(TypeId()) {}

bool UpdateGraphTime::Apply(Redux::State& state) const {
    dynamic_cast<ProgressState&>(state).mLatestTimesProcessed = mLatestTimesProcessed;
    return true;
}

} // namespace Tervan::Graph::ProgressActions
