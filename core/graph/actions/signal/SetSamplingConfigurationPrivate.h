#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::SynchronousActions {

// Sets the sample rate and time of sample zero of a node's SynchronousState. Dispatched by a node into its own store;
// never sent as JSON.
struct SetSamplingConfigurationPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetSamplingConfigurationPrivate();

    // Copies the field into the state's SynchronousState part and returns true, also when nothing changed, so the store
    // publishes the clone. The value is taken as it is, unchecked. std::bad_cast for a state without that part.
    bool Apply(Redux::State& state) const override;

    SamplingConfiguration mSamplingConfiguration;
};

} // namespace Tervan::Graph::SynchronousActions
