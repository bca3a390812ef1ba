#pragma once

#include <cstdint>

namespace Tervan::Graph {

// A programming interface handed from one node to an interface slot of another.
struct ApiConnection {
    // The node that offers the interface.
    uint64_t mFromNodeId = 0;
    // The node that receives it.
    uint64_t mToNodeId = 0;
    // The interface index at the receiving node.
    uint64_t mToApiIndex = 0;

    friend bool operator==(const ApiConnection& left, const ApiConnection& right) = default;
};

} // namespace Tervan::Graph
