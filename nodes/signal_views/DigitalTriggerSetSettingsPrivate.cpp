#include "signal_views/DigitalTriggerSetSettingsPrivate.h"

#include "signal_views/DigitalTriggerState.h"

namespace Tervan::Graph::DigitalTriggerActions {

TERVAN_DEFINE_TYPE_ID(SetSettingsPrivate, "Tervan::Graph::DigitalTriggerActions::SetSettingsPrivate")

SetSettingsPrivate::SetSettingsPrivate() : Redux::Action(TypeId()) {}

bool SetSettingsPrivate::Apply(Redux::State& state) const {
    dynamic_cast<DigitalTriggerState&>(state).mSettings = mSettings;
    return true;
}

} // namespace Tervan::Graph::DigitalTriggerActions
