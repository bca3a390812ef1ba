#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Checks and records the removal of a pipe from the graph state.
struct RemovePipePrivate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    RemovePipePrivate();

    // An unknown id throws std::runtime_error "Pipe with specified id does not exist". std::bad_cast for a state that
    // is not a GraphState.
    bool Apply(Redux::State& state) const override;

    uint64_t mId = 0;
};

} // namespace Tervan::Graph::GraphActions
