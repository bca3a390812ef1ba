#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Checks and records the removal of a child from the graph state. Interface connections that name the child are
// left in place: DisconnectApi removes them.
struct RemoveNodePrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    RemoveNodePrivate();

    // In this order: an unknown id throws "Node with specified id does not exist", a node that is still an end of a
    // pipe "Cannot remove node that still has pipe connections" (both std::runtime_error). std::bad_cast for a state
    // that is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mId = 0;
};

} // namespace Tervan::Graph::GraphActions
