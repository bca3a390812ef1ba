#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <functional>

namespace Tervan::Graph::NodeActions {

// Carries a function into a node's dispatch, so that it runs under the node's dispatch lock. The node runtime's
// thunk calls it; the kernel keeps running.
struct FunctionAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    FunctionAction();

    std::function<void()> mFunction;
};

} // namespace Tervan::Graph::NodeActions
