#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph {

// The end of a capture: the capture interface node sends it on every index of "out" once the capture's last transfer
// is sent. The disaggregator, the calibration filter and the creators pass it on, each behind what it made of that
// capture, and a store that takes it has stored every sample of the capture that reached it. Has no JSON form.
class CaptureEndData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    explicit CaptureEndData(uint64_t captureNumber);

    // The size of the record itself.
    size_t GetMemoryBytes() const override;

    // The capture interface node's number of the capture ("captureNumber" in its state).
    uint64_t mCaptureNumber = 0;
};

} // namespace Tervan::Graph
