#pragma once

#include "graph/state/NodeState.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <memory>

namespace Tervan::Graph::GraphActions {

// Records a child's latest node state in the graph state. The record is shared, not copied.
struct UpdateNodePrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    UpdateNodePrivate();

    // Replaces the state recorded for `mNodeId`; an id the graph does not hold (a child removed since the update was
    // made) changes nothing and is no error. std::bad_cast for a state that is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mNodeId = 0;
    std::shared_ptr<const NodeState> mNodeState;
};

} // namespace Tervan::Graph::GraphActions
