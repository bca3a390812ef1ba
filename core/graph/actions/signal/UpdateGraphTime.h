#pragma once

#include "graph/engine/Port.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <map>

namespace Tervan::Graph::ProgressActions {

// Replaces a node's progress with mLatestTimesProcessed as a whole: ports missing from the action lose their entry.
// A node dispatches it into its own store; it has no JSON form.
struct UpdateGraphTime : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    UpdateGraphTime();

    // std::bad_cast for a state that does not include a ProgressState.
    bool Apply(Redux::State& state) const override;

    std::map<Port, GraphTime> mLatestTimesProcessed;
};

} // namespace Tervan::Graph::ProgressActions
