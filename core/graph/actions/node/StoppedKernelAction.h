#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <functional>

namespace Tervan::Graph::NodeActions {

// Carries a function, and optionally another action, into a node's dispatch; the node runtime's thunk runs them with
// the node's kernel stopped around them.
struct StoppedKernelAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    StoppedKernelAction();

    // Dispatched before the function when not null. Not owned: the sender keeps it alive until the dispatch returns.
    const Redux::Action* mAction = nullptr;
    std::function<void()> mFunction;
};

} // namespace Tervan::Graph::NodeActions
