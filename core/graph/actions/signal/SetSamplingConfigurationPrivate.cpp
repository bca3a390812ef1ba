/*
 * Overwrites the sampling configuration of a state's SynchronousState part, sample rate and time
 * of sample zero together.
 */
#include "graph/actions/signal/SetSamplingConfigurationPrivate.h"

#include "graph/state/SynchronousState.h"

namespace Tervan::Graph::SynchronousActions {

TERVAN_DEFINE_TYPE_ID(SetSamplingConfigurationPrivate,
                      "Tervan::Graph::SynchronousActions::SetSamplingConfigurationPrivate")

SetSamplingConfigurationPrivate::SetSamplingConfigurationPrivate() : Redux::Action(TypeId()) {}

bool SetSamplingConfigurationPrivate::Apply(Redux::State& state) const {
    // State is a virtual base of node states, so static_cast could not make this step.
    dynamic_cast<SynchronousState&>(state).mSamplingConfiguration = mSamplingConfiguration;
    return true;
}

} // namespace Tervan::Graph::SynchronousActions
