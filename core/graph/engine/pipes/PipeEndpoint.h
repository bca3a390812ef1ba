#pragma once

#include <cstdint>
#include <string>

namespace Tervan::Graph {

// One end of a pipe: a port instance of a node.
struct PipeEndpoint {
    // The node's id; 0 is the graph's own.
    uint64_t mNodeId = 0;
    std::string mPortName;
    uint64_t mPortIndex = 0;

    friend bool operator==(const PipeEndpoint& left, const PipeEndpoint& right) = default;
};

} // namespace Tervan::Graph
