#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph {

// What a digital channel does over a run of pixel columns, as bit flags: a run where the channel is seen low and
// high has both, which is what a transition looks like at that zoom.
enum class DigitalPrimitiveType : uint32_t {
    Undefined = 0,
    AlwaysLow = 1u << 0,
    AlwaysHigh = 1u << 1,
    OneOrMoreTransitions = AlwaysLow | AlwaysHigh,
};

constexpr DigitalPrimitiveType operator|(DigitalPrimitiveType left, DigitalPrimitiveType right) {
    return static_cast<DigitalPrimitiveType>(static_cast<uint32_t>(left) | static_cast<uint32_t>(right));
}

constexpr DigitalPrimitiveType& operator|=(DigitalPrimitiveType& left, DigitalPrimitiveType right) {
    return left = left | right;
}

template <>
struct EnumeratorNames<DigitalPrimitiveType> {
    static constexpr std::array<std::string_view, 4> kNames{"Undefined", "AlwaysLow", "AlwaysHigh",
                                                            "OneOrMoreTransitions"};
};

} // namespace Tervan::Graph
