#include "graph/records/render/AnalogRenderData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogRenderData, "Tervan::Graph::AnalogRenderData")

AnalogRenderData::AnalogRenderData() : Data(TypeId()) {}

size_t AnalogRenderData::GetMemoryBytes() const {
    // Fixed weights per element, not the elements' sizes: a line counts 8 bytes (not 16), a value 4 (not 2).
    return sizeof(AnalogRenderData) + 8 * mLines.size() + 8 * mLineStrip.size() + 4 * mValueSet.mValues.size();
}

} // namespace Tervan::Graph
