#pragma once

#include "graph/engine/ApiConnection.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Checks and records an interface connection in the graph state. The interface index is not checked here: the
// consuming kernel decides which indexes it takes when the interface is handed over.
struct ConnectApiPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    ConnectApiPrivate();

    // In this order: a connection id in use throws "Provided id already exists in mApiConnections", a provider or
    // consumer the graph does not hold "Node does not exist at the provided id" (they may be the same node); when the
    // provider declares an interface, a consumer that does not accept that interface type "The two provided nodes do
    // not have compatible APIs" (all std::runtime_error). A node whose state has not been recorded yet declares and
    // accepts nothing. std::bad_cast for a state that is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mId = 0;
    ApiConnection mConnection;
};

} // namespace Tervan::Graph::GraphActions
