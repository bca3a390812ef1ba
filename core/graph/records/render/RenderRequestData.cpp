/*
 * Holds the constructors, type id and memory count of a render request, a record of plain fields.
 */
#include "graph/records/render/RenderRequestData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(RenderRequestData, "Tervan::Graph::RenderRequestData")

RenderRequestData::RenderRequestData() : Data(TypeId()) {}

RenderRequestData::RenderRequestData(uint64_t id, uint64_t widthPx, const GraphTime& leftEdgeTime, double secondsPerPx)
    : Data(TypeId()), mId(id), mWidthPx(widthPx), mLeftEdgeTime(leftEdgeTime), mSecondsPerPx(secondsPerPx) {}

// No field count enters, since no member here is a container.
size_t RenderRequestData::GetMemoryBytes() const {
    return sizeof(RenderRequestData);
}

} // namespace Tervan::Graph
