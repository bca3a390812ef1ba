#include "signal_views/SetSettingsPrivate.h"

#include "signal_views/AnalogTriggerState.h"

namespace Tervan::Graph::AnalogTriggerActions {

TERVAN_DEFINE_TYPE_ID(SetSettingsPrivate, "Tervan::Graph::AnalogTriggerActions::SetSettingsPrivate")

SetSettingsPrivate::SetSettingsPrivate() : Redux::Action(TypeId()) {}

bool SetSettingsPrivate::Apply(Redux::State& state) const {
    dynamic_cast<AnalogTriggerState&>(state).mAnalogTriggerSettings = mSettings;
    return true;
}

} // namespace Tervan::Graph::AnalogTriggerActions
