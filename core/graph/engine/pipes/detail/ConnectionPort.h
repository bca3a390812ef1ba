#pragma once

#include "graph/state/NodeState.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/PortDirection.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Tervan::Graph::NodeActions::Detail {

// The port that a Connect or Disconnect names, after the checks both make, in this order: the port must exist in
// the map of `direction` and `index` must lie below its length. The occupancy check is the caller's.
inline PortDescription& FindConnectionPort(NodeState& node,
                                           PortDirection direction,
                                           const std::string& portName,
                                           uint64_t index) {
    auto* ports = &node.mInputPorts;
    switch (direction) {
        case PortDirection::Input:
            break;
        case PortDirection::Output:
            ports = &node.mOutputPorts;
            break;
        default:
            throw std::runtime_error("unknown port direction");
    }
    const auto found = ports->find(portName);
    if (found == ports->end()) {
        throw std::runtime_error("specified port does not exist");
    }
    if (index >= found->second.mLength) {
        throw std::runtime_error("specified port index is out of range");
    }
    return found->second;
}

} // namespace Tervan::Graph::NodeActions::Detail
