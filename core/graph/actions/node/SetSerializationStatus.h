#pragma once

#include "graph/serialization/SerializationStatus.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::NodeActions {

// Records the progress of a node's serialization or deserialization.
struct SetSerializationStatus : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetSerializationStatus();

    // std::bad_cast for a state that is not a NodeState.
    bool Apply(Redux::State& state) const override;

    SerializationStatus mSerializationStatus;
};

} // namespace Tervan::Graph::NodeActions
