#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph {

// A client's request for a picture of one signal: widthPx pixel columns of secondsPerPx seconds each, column 0
// beginning at leftEdgeTime. The renderer answers with a result carrying the same id.
class RenderRequestData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    RenderRequestData();
    RenderRequestData(uint64_t id, uint64_t widthPx, const GraphTime& leftEdgeTime, double secondsPerPx);

    // The size of the record itself, whatever it holds.
    size_t GetMemoryBytes() const override;

    // Chosen by the client and copied into the result.
    uint64_t mId = 0;
    uint64_t mWidthPx = 0;
    GraphTime mLeftEdgeTime;
    double mSecondsPerPx = 0.0;
};

} // namespace Tervan::Graph
