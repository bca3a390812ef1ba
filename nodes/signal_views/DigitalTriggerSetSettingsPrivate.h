#pragma once

#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::DigitalTriggerActions {

// Records the settings a digital trigger node searches with in its state, so that a client sees what the node is armed
// with. The node dispatches it into its own store for the last settings record a pass takes on; never sent as JSON.
struct SetSettingsPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetSettingsPrivate();

    // Copies mSettings, type id included, into the state's settings and returns true. std::bad_cast for a state that
    // is not a DigitalTriggerState.
    bool Apply(Redux::State& state) const override;

    DigitalTriggerSettingsData mSettings;
};

} // namespace Tervan::Graph::DigitalTriggerActions
