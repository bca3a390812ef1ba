#pragma once

#include <cstdint>

namespace Tervan::Graph::NodeActions {

// Which port map of a node a connection change names.
enum class PortDirection : int32_t {
    Input = 0,  // the node state's input ports
    Output = 1, // the node state's output ports
};

} // namespace Tervan::Graph::NodeActions
