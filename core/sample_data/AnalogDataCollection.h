#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/CaptureStream.h"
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
class AnalogDataCollectionInternals;
} // namespace Detail

// The append-only record of one analog channel: its chunks, numbered with absolute sample numbers that continue
// from chunk to chunk, and its sampling configuration. A handle: copies share one collection, which lives until the
// last handle goes. Every operation may be called from any thread.
//
// Readers see a fixed snapshot of the chunks visible when they were made and keep those chunks alive, also across a
// discard and after the collection itself is gone (their lookups then fail). Appending and discarding never wait
// for readers.
class AnalogDataCollection {
public:
    // Either callback may be empty. Both run with the collection's locks held, on the thread that appends or frees
    // (which may be a thread destroying the last reader holding a chunk); they must not call into the collection.
    // Neither runs once the collection is being destroyed.
    struct Configuration {
        // Once for each chunk appended.
        std::function<void(const SampleData<AnalogData>&)> mDataAdded;
        // Once for each chunk whose storage is given up.
        std::function<void(const SampleData<AnalogData>&)> mDataReleased;
    };

    // The crossing a reader's edge search looks for.
    enum class EdgeType { BelowToAbove = 0, AboveToBelow = 1, Either = 2 };

    class Reader;

    explicit AnalogDataCollection(const Configuration& configuration);

    // Appends a chunk (a chunk without samples included) at the running sample count. Throws std::invalid_argument
    // for a null chunk.
    void AddData(std::shared_ptr<const AnalogData>&& data);

    // Sets the configuration as it is, also for the samples held.
    void SetSamplingConfiguration(const SamplingConfiguration& configuration);
    // Takes the configuration of a sampling configuration record on the owner's input: where a store's time line is
    // decided. A record of a capture (`stream`) places the capture by its start on its capture line, relative to the
    // last capture the collection took part in (the first one where the time line goes on, or at the epoch), and its
    // stream `delaySamples` (the delay a calibration filter added) and the stream's resume sample into it: the samples
    // between the samples held and the stream's first are filled, or the stream's first ones left out, while visible
    // samples are held (TakePendingSamples says how many when the next samples come), and otherwise the collection is
    // re-timed so that its next sample lies there. A record of no capture goes on along the time line. A record at
    // another rate is refused while visible samples are held (it would re-time them): the collection's configuration
    // is kept and returned. Otherwise it is taken, and returns nothing.
    std::optional<SamplingConfiguration> TakeInputConfiguration(const SamplingConfiguration& record,
                                                                int64_t delaySamples = 0,
                                                                const CaptureStream& stream = {});
    // The end of a capture whose stream on the input ran `extent` past the capture's sample zero, `length` long on its
    // capture line: what the collection lacks of its stream is counted, and the samples it says to fill are to be
    // appended at once, each the last sample's value. An end of a capture none of whose streams came counts the capture
    // as taken part in.
    CaptureEnding EndCapture(const CaptureStream& capture,
                             const std::optional<CaptureExtent>& extent,
                             const std::optional<CaptureExtent>& length);
    // The end of the capture whose stream was placed last (`capture`), which never came: it ended where the next
    // capture, starting at `nextLineStart` on the capture line, starts. As EndCapture otherwise.
    CaptureEnding EndCaptureBefore(const CaptureStream& capture, const GraphTime& nextLineStart);
    // The samples to fill (above 0) or to leave out (below 0) before the samples of the next chunk, which has
    // `available` of them, for the stream TakeInputConfiguration placed last: a fill whole, of the samples to leave out
    // at most the chunk's. What it returns is no longer pending; 0 for a chunk without samples.
    int64_t TakePendingSamples(uint64_t available);
    // After the end of a capture whose stream the collection passed over, the samples from the next one up to where
    // its time line goes on, to be appended at once while visible samples are held; with none visible the time line
    // moves there instead (0).
    int64_t GoOnAtLineEnd();
    // How many samples of the time line lie at or after where a capture that starts at `lineStart` on its capture line
    // lies (as TakeInputConfiguration would place it): appended there or later, held or discarded since.
    int64_t SamplesFromPlaceOf(const GraphTime& lineStart) const;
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
    std::shared_ptr<const AnalogData> GetLastChunk() const;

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
    static StoredCollection<AnalogData> ReadStored(DeserializationStream& stream);
    // Takes the stored flag, configuration and running count and appends the stored chunks, all in one hold of the
    // collection mutex, only while the collection holds no sample (running count 0) and no input configuration was
    // ever handed to TakeInputConfiguration; otherwise it changes nothing and says why. A stored form that does not
    // hold together throws as Deserialize does and changes nothing.
    RestoreOutcome RestoreIfEmpty(StoredCollection<AnalogData>&& stored);

private:
    std::shared_ptr<Detail::AnalogDataCollectionInternals> mInternals;
};

} // namespace Tervan::Graph
