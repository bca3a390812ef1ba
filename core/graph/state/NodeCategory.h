#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph {

// What kind of node a node state describes; the graph's own record says Graph.
enum class NodeCategory : int64_t {
    Graph = 0,
    Node = 1,
    Store = 2,
    Algorithm = 3,
};

template <>
struct EnumeratorNames<NodeCategory> {
    static constexpr std::array<std::string_view, 4> kNames{"Graph", "Node", "Store", "Algorithm"};
};

} // namespace Tervan::Graph
