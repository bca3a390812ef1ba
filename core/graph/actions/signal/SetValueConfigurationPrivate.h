#pragma once

#include "graph/state/ValueConfiguration.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::AnalogActions {

// Sets the value configuration of a node's AnalogState. Dispatched by a node into its own store; never sent as JSON.
struct SetValueConfigurationPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetValueConfigurationPrivate();

    // Copies the field into the state's AnalogState part and returns true, also when nothing changed, so the store
    // publishes the clone. The value is taken as it is, unchecked. std::bad_cast for a state without that part.
    bool Apply(Redux::State& state) const override;

    ValueConfiguration mValue;
};

} // namespace Tervan::Graph::AnalogActions
