#pragma once

#include "graph/engine/Data.h"
#include "graph/records/render/Line.h"
#include "graph/records/render/Point.h"
#include "graph/records/render/ValueSet.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tervan::Graph {

// The analog renderer's answer to one render request. Horizontal positions are in pixels from the request's left
// edge. Which members the renderer fills depends on the zoom: segments per column when a column spans many samples, a
// polyline when it spans few, and the raw samples as well when a sample spans several columns. The others stay empty.
class AnalogRenderData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogRenderData();

    // The size of the record plus 8 bytes per line, 8 per line-strip point and 4 per value.
    size_t GetMemoryBytes() const override;

    // The id of the request answered.
    uint64_t mId = 0;
    ValueSet mValueSet;
    std::vector<Line> mLines;
    std::vector<Point> mLineStrip;
};

} // namespace Tervan::Graph
