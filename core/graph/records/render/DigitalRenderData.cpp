/*
 * Gives the digital render record its type id and a memory count that follows the vector's
 * capacity.
 */
#include "graph/records/render/DigitalRenderData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalRenderData, "Tervan::Graph::DigitalRenderData")

DigitalRenderData::DigitalRenderData() : Data(TypeId()) {}

size_t DigitalRenderData::GetMemoryBytes() const {
    return sizeof(DigitalRenderData) + 8 * mDigitalPrimitives.capacity();
}

} // namespace Tervan::Graph
