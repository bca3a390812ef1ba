#pragma once

#include "graph/engine/Data.h"
#include "graph/records/render/DigitalPrimitive.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tervan::Graph {

// The digital renderer's answer to one render request: the columns from startingPx on, left to right, as runs of one
// kind each. The first run begins at startingPx, each next one where the previous ends.
class DigitalRenderData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DigitalRenderData();

    // The size of the record plus 8 bytes for every primitive the vector has room for (its capacity, not its size).
    size_t GetMemoryBytes() const override;

    // The id of the request answered.
    uint64_t mId = 0;
    // The number of columns at the left edge that lie before the stored data.
    int32_t mStartingPx = 0;
    std::vector<DigitalPrimitive> mDigitalPrimitives;
};

} // namespace Tervan::Graph
