#include "graph/records/device/CaptureEndData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(CaptureEndData, "Tervan::Graph::CaptureEndData")

CaptureEndData::CaptureEndData(uint64_t captureNumber) : Data(TypeId()), mCaptureNumber(captureNumber) {}

size_t CaptureEndData::GetMemoryBytes() const {
    return sizeof(CaptureEndData);
}

} // namespace Tervan::Graph
