#pragma once

#include "graph/records/render/DigitalPrimitiveType.h"

#include <cstdint>

namespace Tervan::Graph {

// A run of adjacent pixel columns of one kind in a digital render.
struct DigitalPrimitive {
    DigitalPrimitiveType mType = DigitalPrimitiveType::AlwaysLow;
    // The number of columns in the run.
    uint32_t mWidthPx = 0;
};

static_assert(sizeof(DigitalPrimitive) == 8);

} // namespace Tervan::Graph
