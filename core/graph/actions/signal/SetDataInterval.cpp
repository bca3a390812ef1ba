/*
 * Replaces the data interval in a state's StoreState part as a whole, so a caller changing one end
 * must fill in the other too.
 */
#include "graph/actions/signal/SetDataInterval.h"

#include "graph/state/StoreState.h"

namespace Tervan::Graph::StoreActions {

TERVAN_DEFINE_TYPE_ID(SetDataInterval, "Tervan::Graph::StoreActions::SetDataInterval")

SetDataInterval::SetDataInterval() : Redux::Action(TypeId()) {}

bool SetDataInterval::Apply(Redux::State& state) const {
    dynamic_cast<StoreState&>(state).mDataInterval = mDataInterval;
    return true;
}

} // namespace Tervan::Graph::StoreActions
