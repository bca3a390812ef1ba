#pragma once

#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state base of a node whose stream has a fixed sample rate. Only ever a base of a node kind's own state class,
// whose type id the record carries.
class SynchronousState : public virtual Redux::State {
public:
    TERVAN_DECLARE_TYPE_ID();

    SynchronousState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~SynchronousState() override;

    // The sample rate and the time of sample zero of the node's stream.
    SamplingConfiguration mSamplingConfiguration;
};

} // namespace Tervan::Graph
