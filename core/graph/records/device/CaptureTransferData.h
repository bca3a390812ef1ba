#pragma once

#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/VectorData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Tervan::Graph {

// One transfer of an instrument's raw bytes as the capture interface node sends it: a VectorData<uint8_t>, with its
// type id, so that every consumer of raw bytes takes it as one, that also carries its capture's cutoff. The
// disaggregator drops a transfer whose cutoff has been cut by the time it takes the transfer.
class CaptureTransferData : public VectorData<uint8_t> {
public:
    // `cutoff` may be null: the transfer is then never dropped. `sequence` numbers the capture's transfers from 0, in
    // the order they are sent, so that a consumer can tell a transfer that follows a gap.
    CaptureTransferData(std::vector<uint8_t> bytes, std::shared_ptr<CaptureCutoff> cutoff, uint64_t sequence = 0);

    // The transfer's capture has been cut off: drop it, counting it in the cutoff.
    bool IsCutOff() const { return mCutoff != nullptr && mCutoff->IsCut(); }
    void CountDropped() const;
    // The capture's cutoff; may be null.
    const std::shared_ptr<CaptureCutoff>& Cutoff() const { return mCutoff; }
    uint64_t Sequence() const { return mSequence; }

private:
    const std::shared_ptr<CaptureCutoff> mCutoff;
    const uint64_t mSequence;
};

} // namespace Tervan::Graph
