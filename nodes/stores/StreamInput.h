#pragma once

#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Tervan::Graph {

// What the input of a node that takes streams of captures (the calibration filter, the creators, the stores) has taken
// of them: the stream that is open, of which capture, and how far it has run; and the samples that came outside any
// stream. One rule for all of them:
// - Samples that reach the input while no stream is open have no place on a store's time line: they are dropped, and
//   charged to the capture that the record bounding them names (a capture's end its capture; a record that takes
//   capture N up in its middle N; a record that opens capture N at its start the capture before it on its output),
//   in one line that marks that capture as not stored whole. What no record named by the node's end is charged then.
// - A record that takes up the capture of the open stream at the rate it runs at, exactly where it stands (a pipe
//   added back upstream handing on what it held), changes nothing: the stream goes on.
// - The end of a capture numbered before the open stream's (one an output upstream kept for a pipe added back) leaves
//   the open stream alone.
// - A stream the node does not take (a store's rest of a capture it ended already) passes by: neither it nor its end
//   disturbs the open stream, and the node hands none of its samples to Samples.
// Used by one pass at a time.
class StreamInput {
public:
    // `name` begins the lines ("DigitalCreatorNode node 10", "Analog store node 21").
    explicit StreamInput(std::string name);
    // Charges what was dropped that no record named.
    ~StreamInput();

    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;

    void SetName(std::string name) { mName = std::move(name); }

    // A record that opens a stream; false when it only continues the open stream where it stands.
    bool Open(const SamplingConfigurationData& record);
    // A record of a stream that passes by: what was dropped before it is charged as Open charges it. The open stream
    // stays open where it stands; the samples after it, up to the next record, are the caller's to drop.
    void PassBy(const SamplingConfigurationData& record);
    // The end of a capture: closes the open stream unless the end is of an earlier capture than its.
    void End(const CaptureEndData& end);
    // The end of the stream that passes by, or another end the node does not take: charges what was dropped before
    // it, and leaves the open stream open.
    void EndPassing(const CaptureEndData& end);
    // `count` samples came: true when a stream is open, which they go on; otherwise, with `dropOutside`, they are
    // dropped and counted, false.
    bool Samples(int64_t count, bool dropOutside = true);

    bool IsOpen() const { return mOpen; }
    // The capture of the stream last opened (gone or not, empty for a stream of no capture) and its number.
    const std::weak_ptr<CaptureCutoff>& Capture() const { return mCapture; }
    uint64_t CaptureNumber() const { return mCaptureNumber; }
    // Whether samples were dropped that no line has named yet.
    bool HasUncharged() const { return mDropped > 0; }
    // Charges what was dropped to `number` (0: a capture never learned).
    void Charge(uint64_t number, std::shared_ptr<CaptureCutoff> capture);

private:
    // Charges what was dropped ahead of `record`, to the capture it bounds.
    void ChargeAhead(const SamplingConfigurationData& record);

    std::string mName;
    bool mOpen = false;
    std::weak_ptr<CaptureCutoff> mCapture;
    uint64_t mCaptureNumber = 0;
    double mRate = 0.0;
    // Where the open stream stands in its capture: its first sample's place (resume and delay), and the samples since.
    int64_t mFirst = 0;
    int64_t mTaken = 0;
    // Samples dropped outside any stream that no line has named yet.
    int64_t mDropped = 0;
};

} // namespace Tervan::Graph
