#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph::LegacyAnalyzer {

// The number base of a frame's texts; the values are those of the SDK's DisplayBase.
enum class DisplayRadix : int32_t { Binary = 0, Decimal = 1, Hexadecimal = 2, ASCII = 3, AsciiHex = 4 };

} // namespace Tervan::Graph::LegacyAnalyzer

namespace Tervan::Graph {

template <>
struct EnumeratorNames<LegacyAnalyzer::DisplayRadix> {
    static constexpr std::array<std::string_view, 5> kNames{"Binary", "Decimal", "Hexadecimal", "ASCII", "AsciiHex"};
};

} // namespace Tervan::Graph
