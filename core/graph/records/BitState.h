#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Digital {

// The level of one digital sample. The enumeration sits in a namespace of its own so that its enumerators do not
// spill into Tervan::Digital while values still convert to and from plain numbers (a level is often computed from a
// bit). Stored as 32 bits wherever it is kept.
namespace BitState_impl {
enum BitState : uint32_t {
    Low = 0,
    High = 1,
};
} // namespace BitState_impl

using BitState = BitState_impl::BitState;

} // namespace Tervan::Digital

namespace Tervan::Graph {

template <>
struct EnumeratorNames<Digital::BitState> {
    static constexpr std::array<std::string_view, 2> kNames{"Low", "High"};
};

} // namespace Tervan::Graph
