#pragma once

#include "graph/engine/Data.h"
#include "graph/records/device/CaptureCutoff.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Tervan::Graph {

// The end of a capture: the capture interface node sends it on every index of "out" once the capture's last transfer
// is sent. The disaggregator, the calibration filter and the creators pass it on, each behind what it made of that
// capture, and a store that takes it has stored every sample of the capture that reached it. Has no JSON form.
class CaptureEndData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // `capture` may be null.
    explicit CaptureEndData(uint64_t captureNumber, std::shared_ptr<CaptureCutoff> capture = nullptr);

    // The size of the record itself.
    size_t GetMemoryBytes() const override;

    // The capture interface node's number of the capture ("captureNumber" in its state).
    uint64_t mCaptureNumber = 0;
    // The capture's cutoff: a node that drops the end tells the capture's owner that the capture is not stored whole.
    std::shared_ptr<CaptureCutoff> mCapture;
};

} // namespace Tervan::Graph
