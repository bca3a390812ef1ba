#pragma once

#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::AnalogTriggerActions {

// Records the settings an analog trigger node searches with in its state. The node dispatches it into its own store
// for every settings record it takes; never sent as JSON.
struct SetSettingsPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetSettingsPrivate();

    // Copies mSettings, type id included, into the state's settings and returns true. std::bad_cast for a state that
    // is not an AnalogTriggerState.
    bool Apply(Redux::State& state) const override;

    AnalogTriggerSettingsData mSettings;
};

} // namespace Tervan::Graph::AnalogTriggerActions
