#pragma once

#include "graph/engine/Data.h"
#include "graph/records/device/CaptureCutoff.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Tervan::Graph {

// How far a stream of a capture ran past the capture's sample zero: so many samples at that rate. Where the capture
// ends on the time line of whatever holds the stream.
struct CaptureExtent {
    double mSampleRate = 0.0;
    int64_t mSamples = 0;

    friend bool operator==(const CaptureExtent&, const CaptureExtent&) = default;
};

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
    // Where the capture starts on its session's capture line, and how long it is there: its longest stream, from what
    // the capture interface node forwarded of it. The length is none on an end sent before the capture stopped (to a
    // pipe that went during the capture).
    GraphTime mCaptureStart;
    std::optional<CaptureExtent> mCaptureLength;
    // How far the capture's stream ran on the output this record ends: the disaggregator gives each output the samples
    // it sent on it since the capture's sample zero, none for an output the capture did not enable, and the nodes
    // behind it pass that on. Says what a store lacks of the stream, not where its time line goes on. None from a
    // producer that does not measure it (the capture interface node, whose stream is raw transfers).
    std::optional<CaptureExtent> mExtent;
    // Set on the end that an output kept for a pipe added back while the capture's stream went out without one: what
    // takes it got none of the stream this way, and a store that holds nothing of the capture lacks all of it.
    bool mStreamMissed = false;
};

} // namespace Tervan::Graph
