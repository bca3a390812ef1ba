#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace Tervan::Graph {

// The far end of an output's pipe: the input port that reads it, of which node. A node removed and added again under
// its id is another consumer: the graph gives every node it adds an instance number of its own.
struct PipeConsumer {
    // The node's id; 0 is the graph's own (a graph output).
    uint64_t mNodeId = 0;
    uint64_t mNodeInstance = 0;
    std::string mPortName;
    uint64_t mPortIndex = 0;

    friend auto operator<=>(const PipeConsumer&, const PipeConsumer&) = default;
};

} // namespace Tervan::Graph
