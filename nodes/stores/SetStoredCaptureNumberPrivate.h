#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::StoreActions {

// Records the number of the capture whose end a store has taken: every sample of that capture that reached the store
// is stored. The store queues it into its own store behind the data interval it then holds; never sent as JSON.
struct SetStoredCaptureNumberPrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    explicit SetStoredCaptureNumberPrivate(uint64_t captureNumber);

    // Sets the state's stored capture number and returns true. std::bad_cast for a state that is not a StoreState.
    bool Apply(Redux::State& state) const override;

    uint64_t mCaptureNumber = 0;
};

} // namespace Tervan::Graph::StoreActions
