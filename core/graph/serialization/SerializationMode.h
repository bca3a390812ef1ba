#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph {

// Which way a node's data is moving to or from a file, and whether that has finished.
enum class SerializationMode : int32_t {
    Serializing = 0,
    SerializationComplete = 1,
    Deserializing = 2,
    DeserializationComplete = 3,
};

template <>
struct EnumeratorNames<SerializationMode> {
    static constexpr std::array<std::string_view, 4> kNames{"Serializing", "SerializationComplete", "Deserializing",
                                                            "DeserializationComplete"};
};

} // namespace Tervan::Graph
