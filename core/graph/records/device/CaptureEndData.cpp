/*
 * Builds the record that closes a capture and reports one fixed size for it, which leaves out the
 * cutoff it points to.
 */
#include "graph/records/device/CaptureEndData.h"

#include <utility>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(CaptureEndData, "Tervan::Graph::CaptureEndData")

CaptureEndData::CaptureEndData(uint64_t captureNumber, std::shared_ptr<CaptureCutoff> capture)
    : Data(TypeId()), mCaptureNumber(captureNumber), mCapture(std::move(capture)) {}

size_t CaptureEndData::GetMemoryBytes() const {
    return sizeof(CaptureEndData);
}

} // namespace Tervan::Graph
