#pragma once

#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/FileErrorCause.h"
#include "graph/serialization/SerializationStream.h"
#include "sample_data/CaptureStream.h"
#include "sample_data/NextSample.h"
#include "sample_data/SampleData.h"
#include "sample_data/StoredCollection.h"
#include "sample_data/SynchronousDataCollectionInternals.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

// The private implementation shared by the analog and digital collections: the sampling configuration, the running
// sample count and the chunk table. T is AnalogData or DigitalData: a chunk with GetSampleCount(), a constructor from
// a DeserializationStream, and either a Serialize(SerializationStream&) member or an operator<< on the stream.
//
// Invariant kept by every operation: whenever a chunk is visible, the visible chunks are contiguous and the running
// count is the end sample of the newest one. A collection written by Serialize can therefore always be read back.
template <typename T>
class DataCollectionInternals {
public:
    using Table = SynchronousDataCollectionInternals<T>;
    using ReaderRegistration = typename Table::ReaderRegistration;
    using Callback = typename Table::Callback;

    // The table keeps its own copies of the callbacks, so it never calls into a collection that is gone.
    DataCollectionInternals(Callback dataAdded, Callback dataReleased)
        : mTable(std::make_shared<Table>(std::move(dataAdded), std::move(dataReleased))) {}

    // Disarms the table's callbacks first; readers that still hold the table keep their chunks and see the
    // collection as destroyed. dataReleased therefore does not run for chunks freed from here on.
    ~DataCollectionInternals() { Close(); }

    // Disarms the table: readers made before or after see the collection as destroyed.
    void Close() { mTable->DisarmCallbacks(); }

    DataCollectionInternals(const DataCollectionInternals&) = delete;
    DataCollectionInternals& operator=(const DataCollectionInternals&) = delete;

    // Appends a chunk at the running count. Throws std::invalid_argument for a null chunk.
    void AddData(std::shared_ptr<const T>&& data) {
        if (!data) {
            throw std::invalid_argument("AddData needs a chunk");
        }
        const auto count = static_cast<int64_t>(data->GetSampleCount());
        std::lock_guard lock(mMutex);
        const auto first = static_cast<int64_t>(mRunningCount);
        const int64_t end = first + count;
        mTable->Append(std::move(data), first, end, [&] { mRunningCount = static_cast<uint64_t>(end); });
        if (count > 0) {
            // The time line now ends where the samples do.
            mLineEnd.reset();
        }
    }

    // Sets the configuration as it is, also for the samples held; a later input configuration equal to it changes
    // nothing.
    void SetSamplingConfiguration(const SamplingConfiguration& configuration) {
        std::lock_guard lock(mMutex);
        mSamplingConfiguration = configuration;
        mInputConfiguration = configuration;
        mHasSamplingConfiguration = true;
        ResetPlacement();
    }

    // The time line of the samples that come next: the collection's rate, with the time of the next sample (the one at
    // the running count) as sample zero, and that sample's number. What an owner passes on ahead of them tells a
    // reader numbering its own samples from anywhere where they lie. None without a configuration whose rate places
    // samples in time.
    std::optional<NextSample> GetNextSample() const {
        std::lock_guard lock(mMutex);
        if (!mHasSamplingConfiguration || !IsUsableRate(mSamplingConfiguration.mSampleRate)) {
            return std::nullopt;
        }
        const auto next = static_cast<int64_t>(mRunningCount);
        return NextSample{
            SamplingConfiguration{mSamplingConfiguration.mSampleRate, mSamplingConfiguration.SampleToTime(next)}, next};
    }

    // Takes the configuration of a record on the owner's input; this is where a store's time line is decided.
    //
    // A record of a capture opens a stream of it. The record's configuration is the capture's own, but for a stream
    // that a calibration filter delayed, whose sample zero lies `delaySamples` after the capture's, and a stream that
    // takes the capture up in its middle (`stream.mResumeSample` samples into it): the stream's first sample lies both
    // after the capture's start.
    //
    // The capture's start on its capture line decides where it lies: a collection that took part in a capture before
    // (it took a record of it, or refused one, or took only its end) places the capture where its start lies from the
    // start of the last capture it took part in, whatever of the captures between reached it. One that took part in
    // none places it where its own time line goes on (after what it holds), or, with none yet, at the capture's own
    // sample zero, the epoch. Another stream of the capture placed last (the rest of a stream whose pipe was cut and
    // added back) lies where that capture does. Whatever lies between the samples held and the stream's first sample is
    // filled (TakePendingSamples) while visible samples are held, or passed over by the time line otherwise; what lies
    // before the end of the samples held is left out: no sample held ever moves. Of another stream of the placed
    // capture, and of a stream that takes the capture up in its middle, the part of the capture before the stream's
    // first sample is lacking.
    //
    // A record at another rate than the visible samples held is refused, since a collection has one configuration for
    // all its chunks and it would re-time them: the collection's configuration is kept and returned, and the capture
    // counts as taken part in. Otherwise it is taken (nothing is returned): with none visible, sample zero moves so that
    // the next sample lies at the stream's first sample.
    //
    // A record of no capture (another store's time line passed on, a plug-in's simulation) goes on along the time
    // line: see PlaceStreamOfNoCapture.
    std::optional<SamplingConfiguration> TakeInputConfiguration(const SamplingConfiguration& record,
                                                                int64_t delaySamples,
                                                                const CaptureStream& stream = {}) {
        std::lock_guard lock(mMutex);
        mInputConfigurationTaken = true;
        const bool usable = IsUsableRate(record.mSampleRate);
        const int64_t delay = usable ? delaySamples : 0;
        const int64_t resume = usable ? stream.mResumeSample : 0;
        // Where the stream's first sample lies after the capture's sample zero.
        const int64_t lead = delay + resume;
        SamplingConfiguration capture = record;
        capture.mSampleZeroTime.AddSamples(-lead, record.mSampleRate);
        if (!NamesCapture(stream.mCapture)) {
            mPlaced.reset();
            std::optional<SamplingConfiguration> refused;
            PlaceStreamOfNoCapture(record, capture, lead, refused);
            return refused;
        }
        const bool samePlaced = mPlaced && SameCapture(mPlaced->mCapture, stream.mCapture);
        if (samePlaced && mPlaced->mTaken && mHasSamplingConfiguration &&
            record.mSampleRate == mSamplingConfiguration.mSampleRate) {
            GraphTime first = mPlaced->mStart;
            first.AddSamples(lead, record.mSampleRate);
            ContinueStreamAt(first);
            return std::nullopt;
        }
        const GraphTime start = samePlaced ? mPlaced->mStart : PlaceOnLine(stream.mCaptureStart);
        mPlaced.reset();
        std::optional<SamplingConfiguration> refused = PlaceCaptureAt(record, start, lead);
        mLastCapture = TookPart{stream.mCaptureStart, start};
        GraphTime first = start;
        first.AddSamples(lead, record.mSampleRate);
        mPlaced = PlacedCapture{stream.mCapture, start, !refused, first, refused ? 0 : resume, 0};
        return refused;
    }

    // The end of the capture `stream` names (its capture and its start on the capture line), whose stream on the
    // owner's input ran `extent` past the capture's sample zero, and which is `length` long on its capture line.
    // What the collection holds of a stream of the capture it took and lacks at the end is to be filled by the owner
    // at once (mFill; with none visible the time line moves there instead), and what it lacked of the capture is
    // counted. An end of a capture none of whose streams came counts the capture as taken part in: the time line passes
    // over it. Without an extent, or a configuration whose rate places samples, nothing is filled.
    CaptureEnding EndCapture(const CaptureStream& stream,
                             const std::optional<CaptureExtent>& extent,
                             const std::optional<CaptureExtent>& length) {
        std::lock_guard lock(mMutex);
        std::optional<PlacedCapture> placed;
        if (mPlaced && SameCapture(mPlaced->mCapture, stream.mCapture)) {
            placed = mPlaced;
        }
        mPlaced.reset();
        if (!placed) {
            const GraphTime start = PlaceOnLine(stream.mCaptureStart);
            mLastCapture = TookPart{stream.mCaptureStart, start};
            PassOver(start, length ? length : extent);
            return {};
        }
        if (!placed->mTaken) {
            // Refused: the time line passes over it.
            PassOver(placed->mStart, length ? length : extent);
            return {};
        }
        if (!extent || !IsUsableRate(extent->mSampleRate)) {
            return {};
        }
        GraphTime end = placed->mStart;
        end.AddSamples(extent->mSamples, extent->mSampleRate);
        return EndPlacedAt(*placed, end);
    }

    // The end of the capture whose stream was placed last (`stream` names it), which never came: the next capture,
    // which starts at `nextLineStart` on the capture line, says where it ended, since each capture starts there where
    // the one before ended. As EndCapture with the stream having run up to there; nothing for another capture.
    CaptureEnding EndCaptureBefore(const CaptureStream& stream, const GraphTime& nextLineStart) {
        std::lock_guard lock(mMutex);
        if (!mPlaced || !SameCapture(mPlaced->mCapture, stream.mCapture) || !mLastCapture) {
            return {};
        }
        const PlacedCapture placed = *mPlaced;
        mPlaced.reset();
        const GraphTime end = PlaceOnLine(nextLineStart);
        if (!placed.mTaken) {
            ResetPlacement();
            mLineEnd = end;
            return {};
        }
        return EndPlacedAt(placed, end);
    }

    // After the end of a capture the time line passed over (EndCapture), the samples from the next one up to where the
    // time line goes on: to be filled by the owner at once while visible samples are held. With none visible the time
    // line moves there instead, and with no rate that places samples nothing changes; 0 then.
    int64_t GoOnAtLineEnd() {
        std::lock_guard lock(mMutex);
        const double rate = mSamplingConfiguration.mSampleRate;
        if (!mLineEnd || !mHasSamplingConfiguration || !IsUsableRate(rate)) {
            return 0;
        }
        const auto next = static_cast<int64_t>(mRunningCount);
        const int64_t gap = std::llround((*mLineEnd - mSamplingConfiguration.SampleToTime(next)) * rate);
        if (gap <= 0) {
            return 0;
        }
        const ReaderRegistration visible = mTable->RegisterReader();
        if (visible.GetFirstSample() != visible.GetEndSample()) {
            return gap;
        }
        mSamplingConfiguration.mSampleZeroTime = *mLineEnd;
        mSamplingConfiguration.mSampleZeroTime.AddSamples(-next, rate);
        mLineEnd.reset();
        return 0;
    }

    // How many samples of the time line lie at or after where a capture that starts at `lineStart` on its capture line
    // lies, placed as TakeInputConfiguration places it: samples appended there or later, held or discarded since. 0
    // without a rate that places samples.
    int64_t SamplesFromPlaceOf(const GraphTime& lineStart) const {
        std::lock_guard lock(mMutex);
        const double rate = mSamplingConfiguration.mSampleRate;
        if (!mHasSamplingConfiguration || !IsUsableRate(rate)) {
            return 0;
        }
        const GraphTime next = mSamplingConfiguration.SampleToTime(static_cast<int64_t>(mRunningCount));
        return std::max<int64_t>(std::llround((next - PlaceOnLine(lineStart)) * rate), 0);
    }

    // The samples to fill (above 0) or to leave out (below 0) before the samples of the next chunk that has
    // `available` of them, as placing the last stream decided: a fill whole, of the samples to leave out at most the
    // chunk's. What it returns is no longer pending; 0 for a chunk without samples.
    int64_t TakePendingSamples(uint64_t available) {
        std::lock_guard lock(mMutex);
        if (available == 0 || mPendingSamples == 0) {
            return 0;
        }
        if (mPendingSamples > 0) {
            return std::exchange(mPendingSamples, 0);
        }
        const auto leftOut =
            static_cast<int64_t>(std::min<uint64_t>(available, static_cast<uint64_t>(-mPendingSamples)));
        mPendingSamples += leftOut;
        if (mPlaced) {
            // Samples of the placed capture that lay where samples were held already.
            mPlaced->mLeftOut += leftOut;
        }
        return -leftOut;
    }

    // Follows a record that says where the samples after it lie, as a store passes its own time line on (a trigger's
    // copy of a store's stream): its sample zero is the time of the next sample appended. One that puts that sample
    // where the collection's time line already has it, at the same rate, changes nothing. Any other one hides every
    // visible chunk (they are not on its time line) and re-times the collection so that the next sample lies at the
    // record's sample zero, sample numbers going on from the count; true then.
    bool FollowStream(const SamplingConfiguration& record) {
        std::lock_guard lock(mMutex);
        mInputConfigurationTaken = true;
        if (mHasSamplingConfiguration && record.mSampleRate == mSamplingConfiguration.mSampleRate &&
            StartsAtNextSample(record)) {
            return false;
        }
        HideUnlessContinuedAt(std::numeric_limits<int64_t>::min());
        SamplingConfiguration taken = record;
        if (IsUsableRate(record.mSampleRate)) {
            taken.mSampleZeroTime.AddSamples(-static_cast<int64_t>(mRunningCount), record.mSampleRate);
        }
        mSamplingConfiguration = taken;
        mInputConfiguration = taken;
        mHasSamplingConfiguration = true;
        ResetPlacement();
        return true;
    }

    // Puts this collection, new and never configured, on the time line of `previous` as a new stretch numbered from
    // 0: its sample 0 lies where the samples of `previous` end (at sample zero of a `previous` that never held one), at
    // the same rate. Nothing changes when `previous` has no configuration whose rate places samples in time.
    void ContinueTimeLineOf(const DataCollectionInternals& previous) {
        SamplingConfiguration configuration;
        {
            std::lock_guard lock(previous.mMutex);
            if (!previous.mHasSamplingConfiguration || !IsUsableRate(previous.mSamplingConfiguration.mSampleRate)) {
                return;
            }
            configuration = previous.mSamplingConfiguration;
            configuration.mSampleZeroTime = configuration.SampleToTime(static_cast<int64_t>(previous.mRunningCount));
        }
        std::lock_guard lock(mMutex);
        mSamplingConfiguration = configuration;
        mInputConfiguration = configuration;
        mHasSamplingConfiguration = true;
        ResetPlacement();
    }

    SamplingConfiguration GetSamplingConfiguration() const {
        std::lock_guard lock(mMutex);
        return mSamplingConfiguration;
    }

    bool HasSamplingConfiguration() const {
        std::lock_guard lock(mMutex);
        return mHasSamplingConfiguration;
    }

    // The sample number the next appended chunk starts at; 0 while no sample was ever appended or restored.
    uint64_t GetRunningCount() const {
        std::lock_guard lock(mMutex);
        return mRunningCount;
    }

    // The visible samples, or, when none is visible, the empty interval at the running count (where the next sample
    // goes), with the sampling configuration: all taken together.
    std::pair<SampleInterval, SamplingConfiguration> GetHeldSamples() const {
        std::lock_guard lock(mMutex);
        const ReaderRegistration visible = mTable->RegisterReader();
        SampleInterval samples{visible.GetFirstSample(), visible.GetEndSample()};
        if (samples.mBegin == samples.mEnd) {
            samples = {static_cast<int64_t>(mRunningCount), static_cast<int64_t>(mRunningCount)};
        }
        return {samples, mSamplingConfiguration};
    }

    // The newest visible chunk that holds samples; null when none is visible.
    std::shared_ptr<const T> GetLastChunk() const {
        std::lock_guard lock(mMutex);
        const ReaderRegistration visible = mTable->RegisterReader();
        for (uint64_t index = visible.GetEndChunkIndex(); index > visible.GetFirstChunkIndex(); --index) {
            if (visible[index - 1].mData->GetSampleCount() > 0) {
                return visible[index - 1].mData;
            }
        }
        return nullptr;
    }

    // What a reader is made of: a registration for the visible chunks and the sampling configuration, taken
    // together under the collection mutex (the configuration as it is, set or not).
    std::pair<ReaderRegistration, SamplingConfiguration> RegisterReader() const {
        std::lock_guard lock(mMutex);
        return {mTable->RegisterReader(), mSamplingConfiguration};
    }

    // Hides the whole chunks whose samples all lie at or before `sampleNumber`; they are freed once no reader holds
    // them. Nothing happens before the first visible sample or on a collection that never held a sample. At or past
    // the end of the visible samples std::range_error "Provided SampleNumber is out of range for this Reader" and
    // nothing changes; with none visible that end is the running count, so an emptied collection refuses a sample it
    // never held as one that holds samples does.
    void DiscardDataOlderThan(int64_t sampleNumber) {
        std::lock_guard lock(mMutex);
        const ReaderRegistration visible = mTable->RegisterReader();
        if (visible.GetFirstSample() == visible.GetEndSample()) {
            if (mRunningCount != 0 && sampleNumber >= static_cast<int64_t>(mRunningCount)) {
                throw std::range_error("Provided SampleNumber is out of range for this Reader");
            }
            return;
        }
        if (sampleNumber < visible.GetFirstSample()) {
            return;
        }
        if (sampleNumber >= visible.GetEndSample()) {
            throw std::range_error("Provided SampleNumber is out of range for this Reader");
        }
        const uint64_t holding = visible.FindChunkIndex(sampleNumber);
        if (visible[holding].mEndSample == sampleNumber + 1) {
            mTable->Release(holding);
        } else if (holding > 0) {
            mTable->Release(holding - 1);
        }
        // Removing the temporary registration frees what no other reader holds.
    }

    // Little-endian: has-configuration flag (1 byte), sample rate (double), sample-zero time as whole milliseconds
    // (i64), fractional milliseconds (double) and comparison epsilon (double), chunk count K (u32), K times the
    // chunk's own form followed by its first and end sample (i64 each), the running count (u64). Writes the chunks
    // visible when it starts, without holding the collection mutex while writing.
    void Serialize(SerializationStream& stream) const { Serialize(stream, nullptr); }

    // As Serialize, but first calls `writeHeader` (when set) with the sampling configuration taken in the same hold
    // of the collection mutex as the chunks and the running count, so that what a writer puts before the byte form
    // matches it.
    void Serialize(SerializationStream& stream,
                   const std::function<void(const SamplingConfiguration&)>& writeHeader) const {
        bool hasConfiguration;
        SamplingConfiguration configuration;
        uint64_t runningCount;
        ReaderRegistration visible;
        {
            std::lock_guard lock(mMutex);
            hasConfiguration = mHasSamplingConfiguration;
            configuration = mSamplingConfiguration;
            runningCount = mRunningCount;
            visible = mTable->RegisterReader();
        }
        const uint64_t chunkCount = visible.GetEndChunkIndex() - visible.GetFirstChunkIndex();
        if (chunkCount > kMaxChunkCount) {
            throw std::length_error("Too many chunks to serialize a data collection");
        }
        if (writeHeader) {
            writeHeader(configuration);
        }
        const auto [milliseconds, fraction] = configuration.mSampleZeroTime.ToParts();
        stream.Write<uint8_t>(hasConfiguration ? 1 : 0);
        stream.Write<double>(configuration.mSampleRate);
        stream.Write<int64_t>(milliseconds);
        stream.Write<double>(fraction);
        stream.Write<double>(GraphTime::kEpsilonSeconds);
        stream.Write<uint32_t>(static_cast<uint32_t>(chunkCount));
        for (uint64_t index = visible.GetFirstChunkIndex(); index < visible.GetEndChunkIndex(); ++index) {
            const auto& entry = visible[index];
            WriteChunk(stream, *entry.mData);
            stream.Write<int64_t>(entry.mFirstSample);
            stream.Write<int64_t>(entry.mEndSample);
        }
        stream.Write<uint64_t>(runningCount);
    }

    // Reads the form Serialize writes and appends its chunks with their stored sample numbers; the flag, the
    // configuration and the running count replace the collection's own. Holds the collection mutex throughout, so
    // that no append or discard interleaves with the restored chunks.
    //
    // Nothing read is trusted: the sample-zero time must be finite, the chunk count is checked against the bytes left,
    // every chunk's sample numbers against its sample count and its predecessor, the running count against the last
    // chunk. Damaged input throws
    // std::runtime_error "DeserializationFile::OnFileError: "; chunks appended before it stay. Visible chunks that the
    // restored data does not continue are hidden first (as a discard would), so sample numbers never overlap.
    void Deserialize(DeserializationStream& stream) {
        std::lock_guard lock(mMutex);
        const bool hasConfiguration = stream.Read<uint8_t>() != 0;
        const auto sampleRate = stream.Read<double>();
        const auto milliseconds = stream.Read<int64_t>();
        const auto fraction = ReadFiniteTimePart(stream);
        ReadFiniteTimePart(stream); // the comparison epsilon; every graph time uses the same one
        mHasSamplingConfiguration = hasConfiguration;
        mSamplingConfiguration = SamplingConfiguration{sampleRate, GraphTime::FromParts({milliseconds, fraction})};
        // The record the writer last took is not in the file, nor the captures it took part in.
        mInputConfiguration.reset();
        mLastCapture.reset();
        ResetPlacement();

        const auto chunkCount = ReadChunkCount(stream);
        int64_t previousEnd = 0;
        for (uint32_t i = 0; i < chunkCount; ++i) {
            auto chunk = std::make_shared<const T>(stream);
            const auto first = stream.Read<int64_t>();
            const auto end = stream.Read<int64_t>();
            if (const auto damage = EntryDamage(i, *chunk, first, end, previousEnd)) {
                stream.Refuse(*damage);
            }
            if (i == 0) {
                HideUnlessContinuedAt(first);
            }
            mTable->Append(std::move(chunk), first, end, [&] { mRunningCount = static_cast<uint64_t>(end); });
            previousEnd = end;
        }
        const auto runningCount = stream.Read<uint64_t>();
        if (const auto damage = RunningCountDamage(runningCount, chunkCount > 0, previousEnd)) {
            stream.Refuse(*damage);
        }
        if (chunkCount == 0) {
            HideUnlessContinuedAt(static_cast<int64_t>(runningCount));
            mRunningCount = runningCount;
        }
        // With chunks restored, the running count stays at the end of the last one: a larger stored count (chunks
        // the writer appended after its snapshot) would leave a gap before the next chunk appended.
    }

    // Reads the form Serialize writes in full, into no collection, checked as Deserialize checks it (std::runtime_error
    // "DeserializationFile::OnFileError: " for damaged input). Nothing is allocated for a count before it is checked
    // against the bytes left.
    static StoredCollection<T> ReadStored(DeserializationStream& stream) {
        StoredCollection<T> stored;
        stored.mHasSamplingConfiguration = stream.Read<uint8_t>() != 0;
        const auto sampleRate = stream.Read<double>();
        const auto milliseconds = stream.Read<int64_t>();
        const auto fraction = ReadFiniteTimePart(stream);
        ReadFiniteTimePart(stream); // the comparison epsilon; every graph time uses the same one
        stored.mSamplingConfiguration =
            SamplingConfiguration{sampleRate, GraphTime::FromParts({milliseconds, fraction})};
        const auto chunkCount = ReadChunkCount(stream);
        stored.mChunks.reserve(chunkCount);
        int64_t previousEnd = 0;
        for (uint32_t i = 0; i < chunkCount; ++i) {
            auto chunk = std::make_shared<const T>(stream);
            const auto first = stream.Read<int64_t>();
            const auto end = stream.Read<int64_t>();
            if (const auto damage = EntryDamage(i, *chunk, first, end, previousEnd)) {
                stream.Refuse(*damage);
            }
            stored.mChunks.push_back(SampleData<T>{std::move(chunk), first, end});
            previousEnd = end;
        }
        stored.mRunningCount = stream.Read<uint64_t>();
        if (const auto damage = RunningCountDamage(stored.mRunningCount, chunkCount > 0, previousEnd)) {
            stream.Refuse(*damage);
        }
        return stored;
    }

    // Restores a stored form into this collection only while it holds no sample (running count 0) and its owner's
    // input has delivered no configuration (TakeInputConfiguration): under one hold of the collection mutex it takes
    // the stored flag, configuration and running count and appends the stored chunks with their sample numbers.
    // Otherwise it changes nothing and says why. A restore never replaces a configuration taken from the input, so the
    // chunks that follow it on the input are stored under it, whichever of the two came first. A form that does not
    // hold together throws std::runtime_error "DeserializationFile::OnFileError: " and changes nothing.
    RestoreOutcome RestoreIfEmpty(StoredCollection<T>&& stored) {
        CheckStored(stored);
        std::lock_guard lock(mMutex);
        if (mRunningCount != 0) {
            return RestoreOutcome::HoldsSamples;
        }
        if (mInputConfigurationTaken) {
            return RestoreOutcome::InputConfigurationTaken;
        }
        if (stored.mChunks.empty()) {
            HideUnlessContinuedAt(static_cast<int64_t>(stored.mRunningCount));
        } else {
            HideUnlessContinuedAt(stored.mChunks.front().mFirstSample);
        }
        mHasSamplingConfiguration = stored.mHasSamplingConfiguration;
        mSamplingConfiguration = stored.mSamplingConfiguration;
        // The record the writer last took is not in the file: a capture at the file's rate goes on after its samples
        // (a capture's record has sample zero at the epoch, the file's configuration a moved one once a rate change
        // moved it). Nor are the captures it took part in: the next capture goes on after its samples.
        mInputConfiguration.reset();
        mLastCapture.reset();
        ResetPlacement();
        if (stored.mChunks.empty()) {
            mRunningCount = stored.mRunningCount;
        }
        // With chunks, the running count follows the last one, as in Deserialize.
        for (auto& entry : stored.mChunks) {
            const int64_t end = entry.mEndSample;
            mTable->Append(std::move(entry.mData), entry.mFirstSample, end,
                           [&] { mRunningCount = static_cast<uint64_t>(end); });
        }
        stored.mChunks.clear();
        return RestoreOutcome::Restored;
    }

private:
    // The checks Deserialize makes as it reads: sample numbers that match each chunk's sample count and continue from
    // chunk to chunk, and a running count in range that does not fall behind the last chunk.
    static void CheckStored(const StoredCollection<T>& stored) {
        if (stored.mChunks.size() > kMaxChunkCount) {
            RefuseInput("more chunks than a store file can hold");
        }
        int64_t previousEnd = 0;
        for (size_t i = 0; i < stored.mChunks.size(); ++i) {
            const auto& entry = stored.mChunks[i];
            if (!entry.mData) {
                RefuseInput("chunk " + std::to_string(i) + " is missing");
            }
            if (const auto damage = EntryDamage(i, *entry.mData, entry.mFirstSample, entry.mEndSample, previousEnd)) {
                RefuseInput(*damage);
            }
            previousEnd = entry.mEndSample;
        }
        if (const auto damage = RunningCountDamage(stored.mRunningCount, !stored.mChunks.empty(), previousEnd)) {
            RefuseInput(*damage);
        }
    }

    // Why chunk `index`, stored with sample numbers [first, end), cannot follow a chunk ending at `previousEnd`.
    static std::optional<std::string> EntryDamage(
        uint64_t index, const T& chunk, int64_t first, int64_t end, int64_t previousEnd) {
        const std::string numbers = "chunk " + std::to_string(index) + "'s sample numbers [" + std::to_string(first) +
                                    ", " + std::to_string(end) + ")";
        if (first < 0 || end < first || static_cast<uint64_t>(end - first) != chunk.GetSampleCount()) {
            return numbers + " do not fit its " + std::to_string(chunk.GetSampleCount()) + " samples";
        }
        if (index > 0 && first != previousEnd) {
            return numbers + " do not follow the chunk before, which ends at " + std::to_string(previousEnd);
        }
        return std::nullopt;
    }

    // Why the running count cannot follow chunks whose last one ends at `lastEnd`.
    static std::optional<std::string> RunningCountDamage(uint64_t runningCount, bool hasChunks, int64_t lastEnd) {
        if (runningCount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
            (hasChunks && runningCount < static_cast<uint64_t>(lastEnd))) {
            return "the sample count " + std::to_string(runningCount) +
                   " does not follow the last chunk, which ends at " + std::to_string(lastEnd);
        }
        return std::nullopt;
    }

    // The chunk count, checked against the bytes left before anything is allocated for it.
    static uint32_t ReadChunkCount(DeserializationStream& stream) {
        const auto chunkCount = stream.Read<uint32_t>();
        if (chunkCount > kMaxChunkCount || chunkCount > stream.GetRemainingBytes() / kMinimumEntryBytes) {
            stream.Refuse("a chunk count of " + std::to_string(chunkCount) + " is more than the bytes left can hold");
        }
        return chunkCount;
    }

    // Written as a 32-bit count; kept to the positive range of a signed one.
    static constexpr uint64_t kMaxChunkCount = std::numeric_limits<int32_t>::max();
    // Every stored chunk takes at least its two sample numbers.
    static constexpr uint64_t kMinimumEntryBytes = 2 * sizeof(int64_t);

    [[noreturn]] static void RefuseInput(const std::string& check) {
        ThrowWithCause("DeserializationFile::OnFileError: ", check);
    }

    // A fractional millisecond or an epsilon of the sample-zero time: a time that is not a finite number is damage.
    static double ReadFiniteTimePart(DeserializationStream& stream) {
        const auto value = stream.Read<double>();
        if (!std::isfinite(value)) {
            stream.Refuse("a sample-zero time that is not a finite number");
        }
        return value;
    }

    // A rate that places samples in time.
    static bool IsUsableRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

    // Whether the record's sample zero lies at the time of the collection's next sample (the running count), to
    // within half a sample period at the slower of the two rates. Called under the collection mutex with a
    // configuration set.
    bool StartsAtNextSample(const SamplingConfiguration& record) const {
        const double rate = std::min(mSamplingConfiguration.mSampleRate, record.mSampleRate);
        if (!IsUsableRate(mSamplingConfiguration.mSampleRate) || !IsUsableRate(record.mSampleRate)) {
            return false;
        }
        const GraphTime next = mSamplingConfiguration.SampleToTime(static_cast<int64_t>(mRunningCount));
        return std::fabs(record.mSampleZeroTime - next) * rate < 0.5;
    }

    // The capture a stream belongs to, as the collection placed it: where it starts on the time line, whether the
    // collection took its stream (or refused it), where that stream's first sample belongs, and what it lacked and left
    // out of the capture's streams so far.
    struct PlacedCapture {
        std::weak_ptr<CaptureCutoff> mCapture;
        GraphTime mStart;
        bool mTaken = false;
        GraphTime mFirst;
        int64_t mLacking = 0;
        int64_t mLeftOut = 0;
    };

    // The last capture the collection took part in: where it starts on its capture line, and where on the time line
    // the collection placed it.
    struct TookPart {
        GraphTime mLineStart;
        GraphTime mPlace;
    };

    // Where a capture that starts at `lineStart` on its capture line lies on the time line: as far from the last
    // capture the collection took part in as on the line; for the first, where the time line goes on when the
    // collection has one (samples restored, or a stream of no capture taken), or else at the capture's own sample zero,
    // the epoch. Called under the collection mutex.
    GraphTime PlaceOnLine(const GraphTime& lineStart) const {
        if (mLastCapture) {
            return mLastCapture->mPlace + (lineStart - mLastCapture->mLineStart);
        }
        if (mHasSamplingConfiguration && IsUsableRate(mSamplingConfiguration.mSampleRate)) {
            return LineEnd();
        }
        return GraphTime();
    }

    // Ends the placed capture `placed` at `end` on the time line: what the samples held lack up to there is to be
    // filled (mFill), or the time line moves there while none is visible; what of the capture is lacking, left out or
    // held past its end is counted. Called under the collection mutex, with mPlaced reset.
    CaptureEnding EndPlacedAt(const PlacedCapture& placed, const GraphTime& end) {
        const double rate = mSamplingConfiguration.mSampleRate;
        if (!mHasSamplingConfiguration || !IsUsableRate(rate)) {
            return {};
        }
        CaptureEnding ending;
        ending.mLacking = placed.mLacking;
        ending.mLeftOut = placed.mLeftOut;
        const GraphTime next = mSamplingConfiguration.SampleToTime(static_cast<int64_t>(mRunningCount));
        const int64_t gap = std::llround((end - next) * rate);
        ResetPlacement();
        const ReaderRegistration visible = mTable->RegisterReader();
        const bool holds = visible.GetFirstSample() != visible.GetEndSample();
        if (gap < 0 && holds) {
            // More than the capture: the time line goes on after what is held.
            ending.mExcess = -gap;
            return ending;
        }
        // What lies before the stream's first sample is the delay that a filter put before it, or what a stream taken
        // up in the capture's middle lacks (counted as it was placed).
        const GraphTime from = std::max(next, placed.mFirst);
        ending.mLacking += std::clamp<int64_t>(std::llround((end - from) * rate), 0, std::max<int64_t>(gap, 0));
        if (gap == 0) {
            return ending;
        }
        if (holds) {
            ending.mFill = gap;
            return ending;
        }
        // No visible sample keeps the time line in place: it moves, the next sample to the capture's end (back to it,
        // when the stream was placed past it and none of its samples came).
        mSamplingConfiguration.mSampleZeroTime = end;
        mSamplingConfiguration.mSampleZeroTime.AddSamples(-static_cast<int64_t>(mRunningCount), rate);
        return ending;
    }

    // Places a stream of a capture that starts at `start`, whose first sample lies `lead` samples later at the
    // record's rate, by the rules of TakeInputConfiguration; returns the collection's configuration when it refuses
    // the record. Called under the collection mutex.
    std::optional<SamplingConfiguration> PlaceCaptureAt(const SamplingConfiguration& record,
                                                        const GraphTime& start,
                                                        int64_t lead) {
        if (mHasSamplingConfiguration && record.mSampleRate == mSamplingConfiguration.mSampleRate) {
            PlaceStream(start, lead);
            return std::nullopt;
        }
        if (mHasSamplingConfiguration) {
            const ReaderRegistration visible = mTable->RegisterReader();
            if (visible.GetFirstSample() != visible.GetEndSample()) {
                return mSamplingConfiguration;
            }
        }
        SamplingConfiguration taken = record;
        if (IsUsableRate(record.mSampleRate)) {
            // The next sample lies at the stream's first.
            taken.mSampleZeroTime = start;
            taken.mSampleZeroTime.AddSamples(lead - static_cast<int64_t>(mRunningCount), record.mSampleRate);
        }
        mSamplingConfiguration = taken;
        mInputConfiguration = taken;
        mHasSamplingConfiguration = true;
        ResetPlacement();
        mLineEnd = start;
        return std::nullopt;
    }

    // A capture the collection stored nothing of, placed at `start`, `length` long: the time line passes over it, to
    // go on at its end. Called under the collection mutex.
    void PassOver(const GraphTime& start, const std::optional<CaptureExtent>& length) {
        if (!length || !IsUsableRate(length->mSampleRate)) {
            return;
        }
        GraphTime end = start;
        end.AddSamples(length->mSamples, length->mSampleRate);
        ResetPlacement();
        mLineEnd = end;
    }

    // Places a stream of no capture, whose configuration is `capture` moved by `lead` samples: it goes on along the
    // time line. A record that puts its sample zero where the collection's next sample lies, at the same rate, goes on
    // there as it is (a stream that says it goes on there, as another store passes its own time line on); one equal
    // to the last record taken, or at the collection's rate, starts where the time line goes on; any other one is
    // refused while visible samples are held, and otherwise taken, its sample zero moved to where the time line goes on
    // when the collection has one (by how far its sample zero moved from the last record's, when known). `refused` gets
    // the collection's configuration when the record is refused. Called under the collection mutex.
    void PlaceStreamOfNoCapture(const SamplingConfiguration& record,
                                const SamplingConfiguration& capture,
                                int64_t lead,
                                std::optional<SamplingConfiguration>& refused) {
        if (mHasSamplingConfiguration && mInputConfiguration && capture == *mInputConfiguration) {
            PlaceStream(LineEnd(), lead);
            return;
        }
        const bool continuesAtNext = mHasSamplingConfiguration && StartsAtNextSample(record);
        if (mHasSamplingConfiguration && record.mSampleRate == mSamplingConfiguration.mSampleRate &&
            (continuesAtNext || !mInputConfiguration)) {
            if (continuesAtNext) {
                ResetPlacement();
            } else {
                PlaceStream(LineEnd(), lead);
            }
            mInputConfiguration = capture;
            return;
        }
        if (mHasSamplingConfiguration) {
            const ReaderRegistration visible = mTable->RegisterReader();
            if (visible.GetFirstSample() != visible.GetEndSample()) {
                refused = mSamplingConfiguration;
                return;
            }
        }
        SamplingConfiguration taken = record;
        std::optional<GraphTime> start;
        if (mHasSamplingConfiguration && IsUsableRate(mSamplingConfiguration.mSampleRate) &&
            IsUsableRate(record.mSampleRate)) {
            // A collection with a time line goes on along it.
            const auto next = static_cast<int64_t>(mRunningCount);
            start = LineEnd();
            if (mInputConfiguration && !continuesAtNext) {
                *start += capture.mSampleZeroTime - mInputConfiguration->mSampleZeroTime;
            }
            taken.mSampleZeroTime = *start;
            taken.mSampleZeroTime.AddSamples(lead - next, record.mSampleRate);
        } else if (lead != 0) {
            start = capture.mSampleZeroTime;
        }
        mSamplingConfiguration = taken;
        mInputConfiguration = capture;
        mHasSamplingConfiguration = true;
        ResetPlacement();
        mLineEnd = start;
    }

    // Another stream of the placed capture, whose first sample belongs at `first`: what lies between the samples held
    // and it is lacking, what lies before their end is left out. Called under the collection mutex with a usable rate.
    void ContinueStreamAt(const GraphTime& first) {
        const double rate = mSamplingConfiguration.mSampleRate;
        const auto next = static_cast<int64_t>(mRunningCount);
        const int64_t offset = std::llround((first - mSamplingConfiguration.SampleToTime(next)) * rate);
        mPendingSamples = 0;
        if (offset == 0) {
            return;
        }
        const ReaderRegistration visible = mTable->RegisterReader();
        const bool holds = visible.GetFirstSample() != visible.GetEndSample();
        if (offset > 0) {
            // What lies before the capture's first stream's first sample is the filling of its placement, not a loss.
            const GraphTime from = std::max(mSamplingConfiguration.SampleToTime(next), mPlaced->mFirst);
            mPlaced->mLacking += std::max<int64_t>(std::llround((first - from) * rate), 0);
        }
        if (holds) {
            mPendingSamples = offset;
            return;
        }
        mSamplingConfiguration.mSampleZeroTime = first;
        mSamplingConfiguration.mSampleZeroTime.AddSamples(-next, rate);
    }

    // Where the time line goes on, where the next capture starts: at the time of the next sample, unless no sample
    // came since the last stream was placed, whose capture start it stays at then, or the last capture's end said
    // where it goes on. Called under the collection mutex.
    GraphTime LineEnd() const {
        return mLineEnd ? *mLineEnd : mSamplingConfiguration.SampleToTime(static_cast<int64_t>(mRunningCount));
    }

    // Places a stream whose capture starts at `start` and whose first sample belongs `delay` samples later, at the
    // collection's rate. Called under the collection mutex with a configuration set.
    void PlaceStream(const GraphTime& start, int64_t delay) {
        ResetPlacement();
        mLineEnd = start;
        const double rate = mSamplingConfiguration.mSampleRate;
        if (!IsUsableRate(rate)) {
            return;
        }
        GraphTime first = start;
        first.AddSamples(delay, rate);
        const auto next = static_cast<int64_t>(mRunningCount);
        const int64_t offset = std::llround((first - mSamplingConfiguration.SampleToTime(next)) * rate);
        if (offset == 0) {
            return;
        }
        const ReaderRegistration visible = mTable->RegisterReader();
        if (visible.GetFirstSample() != visible.GetEndSample()) {
            mPendingSamples = offset;
            return;
        }
        // No visible sample keeps the time line in place: it moves instead, the next sample to the stream's first.
        mSamplingConfiguration.mSampleZeroTime = first;
        mSamplingConfiguration.mSampleZeroTime.AddSamples(-next, rate);
    }

    // Forgets where the last stream was placed. Called under the collection mutex.
    void ResetPlacement() {
        mLineEnd.reset();
        mPendingSamples = 0;
    }

    static void WriteChunk(SerializationStream& stream, const T& chunk) {
        if constexpr (requires { chunk.Serialize(stream); }) {
            chunk.Serialize(stream);
        } else {
            stream << chunk;
        }
    }

    // Hides every visible chunk unless the visible samples end exactly at `sample`. Called under the collection
    // mutex.
    void HideUnlessContinuedAt(int64_t sample) {
        const ReaderRegistration visible = mTable->RegisterReader();
        if (visible.GetFirstChunkIndex() < visible.GetEndChunkIndex() && visible.GetEndSample() != sample) {
            mTable->Release(visible.GetEndChunkIndex() - 1);
        }
    }

    // Guards the flag, the configuration and the running count, and orders the collection's operations; taken before
    // the table mutex.
    mutable std::mutex mMutex;
    bool mHasSamplingConfiguration = false;
    SamplingConfiguration mSamplingConfiguration;
    // The configuration of the last input record taken; sample zero of the collection's own differs from it once a
    // record at another rate has moved it. None after a restore: the file does not hold it.
    std::optional<SamplingConfiguration> mInputConfiguration;
    // An input record has been handed to TakeInputConfiguration or FollowStream, taken or not: a restore is refused
    // from then on.
    bool mInputConfigurationTaken = false;
    const std::shared_ptr<Table> mTable;
    // The sample number the next appended chunk starts at.
    uint64_t mRunningCount = 0;
    // Where the time line goes on when not at the next sample: where the capture of the last stream placed started,
    // while no sample has come since, or where the last capture ended, when none of its samples was stored here.
    std::optional<GraphTime> mLineEnd;
    // Samples to fill (above 0) or to leave out (below 0) before the next samples, for the last stream placed.
    int64_t mPendingSamples = 0;
    // The capture of the last stream placed, until its end or the next capture's stream.
    std::optional<PlacedCapture> mPlaced;
    // The last capture the collection took part in; none before the first, and after a restore.
    std::optional<TookPart> mLastCapture;
};

} // namespace Tervan::Graph::Detail
