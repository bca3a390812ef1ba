#pragma once

#include "graph/records/render/Point.h"

#include <type_traits>

namespace Tervan::Graph {

// A segment of an analog render, from one point to another; the analog renderer draws one vertical segment per pixel
// column. Travels in JSON as its raw bytes: from.x, from.y, to.x, to.y, no padding.
struct Line {
    Point mFrom;
    Point mTo;
};

static_assert(sizeof(Line) == 16 && std::is_trivially_copyable_v<Line> && std::is_standard_layout_v<Line>);

} // namespace Tervan::Graph
