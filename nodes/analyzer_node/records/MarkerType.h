#pragma once

#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph::LegacyAnalyzer {

// The symbol of a marker; the values are those of the SDK's AnalyzerResults::MarkerType.
enum class MarkerType : int32_t {
    Dot = 0,
    ErrorDot = 1,
    Square = 2,
    ErrorSquare = 3,
    UpArrow = 4,
    DownArrow = 5,
    X = 6,
    ErrorX = 7,
    Start = 8,
    Stop = 9,
    One = 10,
    Zero = 11,
};

} // namespace Tervan::Graph::LegacyAnalyzer

namespace Tervan::Graph {

template <>
struct EnumeratorNames<LegacyAnalyzer::MarkerType> {
    static constexpr std::array<std::string_view, 12> kNames{"Dot",     "ErrorDot",  "Square", "ErrorSquare",
                                                             "UpArrow", "DownArrow", "X",      "ErrorX",
                                                             "Start",   "Stop",      "One",    "Zero"};
};

} // namespace Tervan::Graph
