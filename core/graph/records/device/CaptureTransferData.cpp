/*
 * Ties a transfer's raw bytes to the cutoff of its capture, so that whoever drops the transfer can
 * add its size to that capture's losses.
 */
#include "graph/records/device/CaptureTransferData.h"

#include <utility>

namespace Tervan::Graph {

CaptureTransferData::CaptureTransferData(std::vector<uint8_t> bytes,
                                         std::shared_ptr<CaptureCutoff> cutoff,
                                         uint64_t sequence)
    : VectorData<uint8_t>(std::move(bytes)), mCutoff(std::move(cutoff)), mSequence(sequence) {}

void CaptureTransferData::CountDropped() const {
    if (mCutoff != nullptr) {
        mCutoff->CountDropped(mData != nullptr ? mData->size() : 0);
    }
}

} // namespace Tervan::Graph
