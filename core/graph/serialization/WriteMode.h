#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph::NodeActions {

// How a serialization opens its file.
enum class WriteMode : int32_t {
    Overwrite = 0,
    Append = 1,
};

} // namespace Tervan::Graph::NodeActions

namespace Tervan::Graph {

template <>
struct EnumeratorNames<NodeActions::WriteMode> {
    static constexpr std::array<std::string_view, 2> kNames{"Overwrite", "Append"};
};

} // namespace Tervan::Graph
