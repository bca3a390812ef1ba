#pragma once

#include "graph/engine/Data.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Tervan::Graph {

// Announces the sample rate and the time of sample zero of the stream that follows it on a port. Has no JSON form.
class SamplingConfigurationData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    SamplingConfigurationData(const SamplingConfiguration& configuration, double auxiliaryValue);

    // The size of the record itself, whatever it holds.
    size_t GetMemoryBytes() const override;

    SamplingConfiguration mSamplingConfiguration;
    // Carried along with the configuration: producers pass 0, or the value a store kept from an earlier record.
    double mAuxiliaryValue = 0.0;
    // How many samples after the sample zero of the capture it carries the stream's sample zero lies: the delay that a
    // calibration filter on the way adds (negative when it leads). A store places the capture by the capture's own
    // configuration (the record's moved back by this many samples and mResumeSample) and the stream within it by this
    // delay. 0 from every other producer.
    int64_t mDelaySamples = 0;
    // The sample of the capture, at the record's rate, where the stream takes the capture up: 0 for a stream that
    // opens with the capture; N for one given to a pipe N samples into the capture (a pipe added there, or added back
    // at an output that held the capture meanwhile). The stream's sample zero lies mResumeSample + mDelaySamples
    // samples after the capture's.
    int64_t mResumeSample = 0;
    // The number the sender's own time line gives the stream's sample zero: a store passes on its sample count, so
    // that its own sample zero lies this many samples before the record's. 0 from every other producer.
    int64_t mSampleNumber = 0;
    // The capture whose stream the record opens, when it opens one (not owned: the capture's transfers and its end
    // hold it while any of its records is on its way). A node that drops records of the stream tells the capture's
    // owner through it that the capture is not stored whole.
    std::weak_ptr<CaptureCutoff> mCapture;
    // That capture's number, which names it after its cutoff is gone; 0 for a record of no capture.
    uint64_t mCaptureNumber = 0;
    // Where that capture starts on its session's capture line: the captures of a graph follow one another on it, each
    // where the one before ended. A store places every capture by it, relative to the last capture it took part in.
    GraphTime mCaptureStart;
    // The capture whose stream came last on the same output before this one: names the capture that samples dropped
    // ahead of this record belonged to.
    std::weak_ptr<CaptureCutoff> mPreviousCapture;
    uint64_t mPreviousCaptureNumber = 0;

    // A copy that takes the stream up `samples` further on: its sample zero moved by them, as far again into the
    // capture. The one form of the record that hands a stream over in its middle.
    std::shared_ptr<SamplingConfigurationData> TakingUp(int64_t samples) const;
};

} // namespace Tervan::Graph
