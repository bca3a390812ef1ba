#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::NodeActions {

// Re-prioritises a node's worker. Carried out by the node runtime's thunk, which records the priority with
// SetExecutionPriorityPrivate.
struct SetExecutionPriority : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetExecutionPriority();

    uint64_t mPriority = 0;
};

} // namespace Tervan::Graph::NodeActions
