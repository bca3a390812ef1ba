#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::NodeActions {

// Records a node's execution priority in its state.
struct SetExecutionPriorityPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetExecutionPriorityPrivate();

    // std::bad_cast for a state that is not a NodeState.
    bool Apply(Redux::State& state) const override;

    uint64_t mPriority = 0;
};

} // namespace Tervan::Graph::NodeActions
