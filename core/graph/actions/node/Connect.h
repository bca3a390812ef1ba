#pragma once

#include "graph/engine/PortDirection.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <string>

namespace Tervan::Graph::NodeActions {

// Records a pipe attached at one index of a node's port. Refused when the port does not exist, the index is out of
// range or already occupied.
struct Connect : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    Connect();

    // Throws std::runtime_error when a check fails (the state is then unchanged), std::bad_cast for a state that is
    // not a NodeState.
    bool Apply(Redux::State& state) const override;

    PortDirection mPortDirection = PortDirection::Input;
    std::string mPortName;
    uint64_t mIndex = 0;
};

} // namespace Tervan::Graph::NodeActions
