#pragma once

#include <type_traits>

namespace Tervan::Graph {

// A point of an analog render: x in pixels from the request's left edge (fractional), y a sample value in the
// channel's raw sample units. Travels in JSON as its raw bytes, so its layout is fixed: two floats, no padding.
struct Point {
    float mX = 0.0f;
    float mY = 0.0f;
};

static_assert(sizeof(Point) == 8 && std::is_trivially_copyable_v<Point> && std::is_standard_layout_v<Point>);

} // namespace Tervan::Graph
