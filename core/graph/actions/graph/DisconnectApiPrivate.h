#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Checks and records the removal of an interface connection from the graph state.
struct DisconnectApiPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    DisconnectApiPrivate();

    // An unknown id throws std::runtime_error "Provided id does not exist in mApiConnections". std::bad_cast for a
    // state that is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mId = 0;
};

} // namespace Tervan::Graph::GraphActions
