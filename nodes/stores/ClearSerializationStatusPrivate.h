#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::StoreActions {

// Removes a node's serialization status. A store queues it into its own store after a serialization or restore that
// failed, behind the status that operation queued when it started, so that an absent status tells the client the
// operation failed; never sent as JSON.
struct ClearSerializationStatusPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    ClearSerializationStatusPrivate();

    // Empties the state's serializationStatus and returns true. std::bad_cast for a state that is not a NodeState.
    bool Apply(Redux::State& state) const override;
};

} // namespace Tervan::Graph::StoreActions
