#pragma once

#include "sample_data/CaptureStream.h"
#include "sample_data/DigitalData.h"
#include "sample_data/NextSample.h"
#include "sample_data/SampleData.h"
#include "sample_data/StoredCollection.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Tervan::Graph {

class DeserializationStream;
class SerializationStream;

namespace Detail {
class DigitalDataCollectionInternals;
} // namespace Detail

// The append-only record of one digital channel: its chunks, numbered with absolute sample numbers that continue
// from chunk to chunk, and its sampling configuration. A handle: copies share one collection, which lives until the
// last handle goes. Every operation may be called from any thread.
//
// Readers see a fixed snapshot of the chunks visible when they were made and keep those chunks alive, also across a
// discard and after the collection itself is gone (their lookups then fail). Appending and discarding never wait
// for readers.
class DigitalDataCollection {
public:
    // Either callback may be empty. Both run with the collection's locks held, on the thread that appends or frees
    // (which may be a thread destroying the last reader holding a chunk); they must not call into the collection.
    // Neither runs once the collection is being destroyed.
    struct Configuration {
        // Once for each chunk appended.
        std::function<void(const SampleData<DigitalData>&)> mDataAdded;
        // Once for each chunk whose storage is given up.
        std::function<void(const SampleData<DigitalData>&)> mDataReleased;
    };

    // The transition a reader's edge search looks for, named by the level it arrives at.
    enum class EdgeType { LowToHigh = 0, HighToLow = 1, Either = 2 };

    class Reader;

    explicit DigitalDataCollection(const Configuration& configuration);

    // Appends a chunk (a chunk without samples included) at the running sample count. Throws std::invalid_argument
    // for a null chunk.
    void AddData(std::shared_ptr<const DigitalData>&& data);

    // Sets the configuration as it is, also for the samples held.
    void SetSamplingConfiguration(const SamplingConfiguration& configuration);
    // Takes the configuration of a sampling configuration record of no capture on the owner's input, as
    // AnalogDataCollection::TakeInputConfiguration does for a stream without delay (no filter delays a digital stream).
    std::optional<SamplingConfiguration> TakeInputConfiguration(const SamplingConfiguration& record);
    // As AnalogDataCollection's for a record of a capture (`stream`), which lies where its capture does.
    std::optional<SamplingConfiguration> TakeInputConfiguration(const SamplingConfiguration& record,
                                                                const CaptureStream& stream);
    // As AnalogDataCollection's: the samples to fill (above 0) or to leave out (below 0) before the next chunk, which
    // has `available` samples.
    int64_t TakePendingSamples(uint64_t available);
    // After the end of a capture whose stream the collection passed over, the samples from the next one up to where
    // its time line goes on, to be appended at once while visible samples are held; with none visible the time line
    // moves there instead (0).
    int64_t GoOnAtLineEnd();
    // How many samples of the time line lie at or after where a capture that starts at `lineStart` on its capture line
    // lies (as TakeInputConfiguration would place it): appended there or later, held or discarded since.
    int64_t SamplesFromPlaceOf(const GraphTime& lineStart) const;
    // As AnalogDataCollection's; the samples it says to fill are to be appended at once, each at the last level held.
    CaptureEnding EndCapture(const CaptureStream& capture,
                             const std::optional<CaptureExtent>& extent,
                             const std::optional<CaptureExtent>& length);
    // As AnalogDataCollection's.
    CaptureEnding EndCaptureBefore(const CaptureStream& capture, const GraphTime& nextLineStart);
    // Follows a record that says where the samples after it lie (the record a store passes on ahead of its stream):
    // one that puts the next sample where the collection's time line has it, at the same rate, changes nothing;
    // another one hides every visible chunk and re-times the collection so that the next sample lies at the record's
    // sample zero, and returns true.
    bool FollowStream(const SamplingConfiguration& record);
    // Puts this collection, new and never configured, on the time line of `previous` as a new stretch numbered from
    // 0: its sample 0 lies where the samples of `previous` end (at its sample zero when it never held one). Nothing
    // changes when `previous` has no configuration whose rate places samples in time.
    void ContinueTimeLineOf(const DigitalDataCollection& previous);
    // The collection's rate with the time of the next sample (the one at the running count) as sample zero, and that
    // sample's number: the time line of what comes next, as an owner passes it on. None without a configuration whose
    // rate places samples.
    std::optional<NextSample> GetNextSample() const;
    // Rate 0 and time zero until one is set.
    SamplingConfiguration GetSamplingConfiguration() const;
    bool HasSamplingConfiguration() const;
    // The sample number the next appended chunk starts at; 0 while no sample was ever appended or restored.
    uint64_t GetRunningCount() const;

    // The visible samples, or with none visible the empty interval at the running count, and the sampling
    // configuration, taken together.
    std::pair<SampleInterval, SamplingConfiguration> GetHeldSamples() const;
    // The newest visible chunk that holds samples; null when none is visible.
    std::shared_ptr<const DigitalData> GetLastChunk() const;

    // A new reader over the chunks visible now, with a copy of the sampling configuration.
    Reader GetReader() const;

    // Ends the collection for its readers, those made before and after, as its destruction would: their chunk
    // lookups throw std::runtime_error "Attempted to use Reader when its data collection has been destroyed.", and the
    // callbacks no longer run. For an owner that goes while other handles still share the collection.
    void Close();

    // Hides the whole chunks whose samples all lie at or before the sample number (the chunk holding it too when it
    // is that chunk's last sample); their storage goes once no reader holds them. Nothing happens before the first
    // visible sample or on a collection that never held a sample; at or past the end of the visible samples (with
    // none visible, at or past the running count) std::range_error "Provided SampleNumber is out of range for this
    // Reader".
    void DiscardDataOlderThan(int64_t sampleNumber);

    // Writes the sampling configuration, the visible chunks and the running count.
    void Serialize(SerializationStream& stream) const;
    // The same, calling `writeHeader` first with the sampling configuration taken together with the chunks and the
    // running count it then writes.
    void Serialize(SerializationStream& stream,
                   const std::function<void(const SamplingConfiguration&)>& writeHeader) const;
    // Appends the chunks of a collection written by Serialize and takes its configuration and running count. The
    // input is checked, never trusted: damaged input throws std::runtime_error "DeserializationFile::OnFileError: "
    // and the chunks appended before it stay. Visible chunks that the restored data does not continue are hidden
    // first.
    void Deserialize(DeserializationStream& stream);
    // Reads a collection written by Serialize in full, into no collection, checked as Deserialize checks it.
    static StoredCollection<DigitalData> ReadStored(DeserializationStream& stream);
    // Takes the stored flag, configuration and running count and appends the stored chunks, all in one hold of the
    // collection mutex, only while the collection holds no sample (running count 0) and no input configuration was
    // ever handed to TakeInputConfiguration; otherwise it changes nothing and says why. A stored form that does not
    // hold together throws as Deserialize does and changes nothing.
    RestoreOutcome RestoreIfEmpty(StoredCollection<DigitalData>&& stored);

private:
    std::shared_ptr<Detail::DigitalDataCollectionInternals> mInternals;
};

} // namespace Tervan::Graph
