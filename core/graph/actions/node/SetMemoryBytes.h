#pragma once

#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>

namespace Tervan::Graph::NodeActions {

// Records the memory a node holds, in bytes.
struct SetMemoryBytes : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetMemoryBytes();

    // std::bad_cast for a state that is not a NodeState.
    bool Apply(Redux::State& state) const override;

    uint64_t mMemoryBytes = 0;
};

} // namespace Tervan::Graph::NodeActions
