#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <string>

namespace Tervan::Graph::GraphActions {

// Checks and records a new child in the graph state, with no node state yet; the graph's AddNode thunk records the
// child's state by UpdateNodePrivate once the child exists.
struct AddNodePrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    AddNodePrivate();

    // In this order: id 0 throws "A node cannot be given Id 0; this Id is reserved for the Graph", an id in use "Node
    // with specified id already exists", a type that is not exactly one of the plugins "mNodeType does not match any
    // of the types in mPlugins" (all std::runtime_error). std::bad_cast for a state that is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mId = 0;
    std::string mNodeType;
};

} // namespace Tervan::Graph::GraphActions
