#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph {

// Where a node stands in its execution state machine. The node actions own the transitions between the states.
enum class NodeExecutionState : int64_t {
    Invalid = 0,   // cannot run with its current connections and settings
    Stopped = 1,   // could run, but is not running
    Executing = 2, // running
};

template <>
struct EnumeratorNames<NodeExecutionState> {
    static constexpr std::array<std::string_view, 3> kNames{"Invalid", "Stopped", "Executing"};
};

} // namespace Tervan::Graph
