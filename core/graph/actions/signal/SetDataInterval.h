#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/time/TimeRange.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Graph::StoreActions {

// Sets the span of graph time a store node holds data for. Dispatched by a store into its own store; never sent as
// JSON.
struct SetDataInterval : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetDataInterval();

    // Copies the field into the state's StoreState part and returns true, also when nothing changed, so the store
    // publishes the clone. The value is taken as it is, unchecked. std::bad_cast for a state without that part.
    bool Apply(Redux::State& state) const override;

    // Begin and end are stored as they are, even when end lies before begin.
    TimeRange mDataInterval;
};

} // namespace Tervan::Graph::StoreActions
