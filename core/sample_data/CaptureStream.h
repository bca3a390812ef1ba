#pragma once

#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "tervan_base/time/GraphTime.h"

#include <cstdint>
#include <memory>

namespace Tervan::Graph {

// What a record that opens or ends a stream on a collection's input says of the capture the stream belongs to: the
// capture (none for a stream of no capture, such as what another store passes on), where it starts on its capture
// line, and the sample of the capture where the stream takes it up (0 for a stream that opens with the capture).
struct CaptureStream {
    std::weak_ptr<CaptureCutoff> mCapture;
    GraphTime mCaptureStart;
    int64_t mResumeSample = 0;
};

// Whether `capture` names a capture (gone or not): a record of no capture holds an empty link.
inline bool NamesCapture(const std::weak_ptr<CaptureCutoff>& capture) {
    const std::weak_ptr<CaptureCutoff> none;
    return capture.owner_before(none) || none.owner_before(capture);
}

// Whether both name the same capture.
inline bool SameCapture(const std::weak_ptr<CaptureCutoff>& a, const std::weak_ptr<CaptureCutoff>& b) {
    return NamesCapture(a) && !a.owner_before(b) && !b.owner_before(a);
}

// What the end of a capture did to a collection's time line, which now goes on where the capture ends.
struct CaptureEnding {
    // Samples the owner appends at once, before anything else, each the value (the level) of the last sample held:
    // the part of the capture's stream the collection lacks at its end.
    int64_t mFill = 0;
    // Samples of the capture's streams the collection lacks: filled, or passed over by its time line where it held
    // none.
    int64_t mLacking = 0;
    // Samples of its streams left out, as they lay where the collection held samples already.
    int64_t mLeftOut = 0;
    // Samples the collection holds past where the capture ends.
    int64_t mExcess = 0;

    bool IsWhole() const { return mLacking == 0 && mLeftOut == 0 && mExcess == 0; }
};

} // namespace Tervan::Graph
