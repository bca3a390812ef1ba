/*
 * Replaces multiplier and offset together in a state's AnalogState part. A number left unset in
 * the action is written as zero, its starting value.
 */
#include "graph/actions/signal/SetValueConfigurationPrivate.h"

#include "graph/state/AnalogState.h"

namespace Tervan::Graph::AnalogActions {

TERVAN_DEFINE_TYPE_ID(SetValueConfigurationPrivate, "Tervan::Graph::AnalogActions::SetValueConfigurationPrivate")

SetValueConfigurationPrivate::SetValueConfigurationPrivate() : Redux::Action(TypeId()) {}

bool SetValueConfigurationPrivate::Apply(Redux::State& state) const {
    dynamic_cast<AnalogState&>(state).mValueConfiguration = mValue;
    return true;
}

} // namespace Tervan::Graph::AnalogActions
