#pragma once

#include "graph/actions/node/SetSerializationStatus.h"
#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/actions/signal/SetDataInterval.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/actions/signal/SetSamplingConfigurationPrivate.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/actions/signal/SetValueConfigurationPrivate.h"
#include "graph/engine/Api.h"
#include "graph/engine/Data.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/serialization/DeserializationFile.h"
#include "graph/serialization/FileErrorCause.h"
#include "graph/serialization/SerializationFile.h"
#include "graph/serialization/SerializationMode.h"
#include "graph/serialization/WriteMode.h"
#include "graph/state/NodeState.h"
#include "sample_data/NextSample.h"
#include "sample_data/SampleData.h"
#include "sample_data/StoredCollection.h"
#include "stores/ClearSerializationStatusPrivate.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/SamplingConfigurationText.h"
#include "stores/SetStoredCaptureNumberPrivate.h"
#include "stores/StreamInput.h"
#include "stores/detail/StoreFilling.h"
#include "stores/detail/StoreMemoryAccount.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/time/TimeRange.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

// Refusals of a restore that the file classes and the collection do not make themselves.
inline constexpr const char* kStoreHoldsDataMessage = "Cannot restore into a store that already holds data";
inline constexpr const char* kInvalidSampleRateMessage =
    "Cannot restore a sample rate that is not a positive finite number";
inline constexpr const char* kInvalidIntervalMessage = "Invalid deserialization interval";
inline constexpr const char* kInvalidTimeMessage = "Cannot restore a time that is not a finite number";
inline constexpr const char* kConfigurationsDifferMessage =
    "Cannot restore a file whose two sampling configurations differ";
inline constexpr const char* kInputConfigurationTakenMessage =
    "Cannot restore into a store whose input has delivered a sampling configuration";

// The private implementation shared by the analog and the digital store; Kind says what differs:
//     struct Kind {
//         using Chunk = AnalogData;                  // the chunk record the store keeps
//         using Collection = AnalogDataCollection;   // its collection, with ReadStored and RestoreIfEmpty
//         using State = AnalogStoreState;            // the node's state record
//         using StoreApi = AnalogStoreApi;           // the interface GetApi hands out
//         static constexpr bool kAnalog = true;      // value configuration and the auxiliary header value
//     };
//
// Execute runs on the node's worker task while the thunks run on the threads that dispatch their actions; they share
// only the collection (which orders them with its own mutexes), the frame (which guards its pipe ends) and the
// auxiliary value (atomic). The thunks hold the internals in shared ownership, so they never reach a gone kernel; the
// collection's callbacks hold only a weak link to the memory account.
template <typename Kind>
class StoreNodeInternals : public std::enable_shared_from_this<StoreNodeInternals<Kind>> {
public:
    using Chunk = typename Kind::Chunk;
    using Collection = typename Kind::Collection;
    using State = typename Kind::State;
    using StoreApi = typename Kind::StoreApi;
    using Dispatcher = Redux::ReduxStore::Dispatcher;

    StoreNodeInternals()
        : mMemory(std::make_shared<StoreMemoryAccount>()), mCollection(MakeCollectionConfiguration(mMemory)) {}

    StoreNodeInternals(const StoreNodeInternals&) = delete;
    StoreNodeInternals& operator=(const StoreNodeInternals&) = delete;

    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 1, {Chunk::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
            {{"out", 1000, {Chunk::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
            StoreApi::GetTypeName(),
            std::nullopt};
        return description;
    }

    std::shared_ptr<NodeState> GetInitialState() const { return Description().template MakeInitialState<State>(); }

    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Kernel::Configuration& configuration) {
        mFrame.Initialize(std::move(dock), std::move(injector));
        mInput.SetName(StoreName());
        mMemory->SetCallback(configuration.memoryCallback);
        RegisterThunks(store);
    }

    // The output may have no pipe.
    bool IsValid(Dispatcher& dispatcher) const {
        const auto state = NodeKindFrame::GetNodeState(dispatcher);
        return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1;
    }

    // What the store sends next after a start tells where its samples lie: new pipes may lead to a reader that holds
    // nothing of the store's time line (one connected late, or emptied by the restart).
    //
    // A source connected to the input since the last start has taken part in no capture here yet: what it sends
    // before a capture's record is a stream of no capture (a plug-in's simulation, a client's data), which goes on
    // along the time line.
    void StartExecution(Dispatcher& dispatcher) {
        mFrame.Start(dispatcher);
        mTimeLineSent.store(false, std::memory_order_relaxed);
        if (const uint64_t sources = mFrame.CountInputSources(); sources != std::exchange(mSources, sources)) {
            mSourceReplaced.store(true, std::memory_order_release);
        }
    }

    // Stores a chunk or takes a sampling configuration, then forwards what it stored. A refused configuration and the
    // chunks after it are neither stored nor forwarded: the store forwards what it holds. The end of a capture, which
    // comes behind its last chunk, is published as the store's stored capture number.
    //
    // The store passes its own time line on, not the records it took: in place of a record it takes, and ahead of the
    // first chunk after each start, it sends a sampling configuration whose sample zero is the time the store gives
    // the next sample it sends, and whose sample number is the number the store gives it (the record itself when
    // that is what it says). A reader that numbers the samples from wherever it began (a trigger connected after a
    // first capture, or emptied by a restart of the graph) so times them as the store does, across captures, clears,
    // rate changes, restores and restarts, without knowing how the store decided them.
    //
    // The store fills the time line up to a stream that begins later than the samples held end (a stream a
    // calibration filter delayed into its capture, or the rest of a stream that lost samples on its way), or leaves
    // out what of it would lie before the samples held, as its collection placed the stream: an analog filling holds
    // the stream's first sample, a digital one the last level held, and goes on ahead of it as a chunk of its own.
    //
    // The end of a capture puts the time line where the capture ends, whatever the store missed of it, however the end
    // reaches it (TakeCaptureEnd): what the store lacks of its stream at the end is filled at once with the last
    // sample's value (level), and one line names the capture and what the store lacked, left out or held beyond it; the
    // capture is then not stored whole.
    //
    // A record of a capture the store has moved on from (the rest or all of a capture that an output upstream held for a
    // consumer that went, an end it kept) is told apart before it reaches the input (ArrivalOf): it never disturbs the
    // stream open here, and what of it can lie at the capture's place is stored there.
    void Execute(Dispatcher& dispatcher) {
        const std::shared_ptr<const Data> item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        if (mSourceReplaced.exchange(false, std::memory_order_acq_rel) && !mInput.IsOpen()) {
            mTakesCaptures = false;
        }
        if (item->GetTypeId() == Chunk::TypeId()) {
            auto chunk = std::dynamic_pointer_cast<const Chunk>(item);
            if (chunk == nullptr) {
                throw std::runtime_error("dynamic_cast failed despite type-id match");
            }
            // Samples outside any stream from a source that sends captures are dropped, named once their capture is
            // known.
            const ChunkFate fate = mChunkFate.load(std::memory_order_relaxed);
            if (PassingBy(fate)) {
                return;
            }
            if (!mInput.Samples(static_cast<int64_t>(chunk->GetSampleCount()), mTakesCaptures) ||
                fate == ChunkFate::Refused) {
                return;
            }
            if (!mTimeLineSent.exchange(true, std::memory_order_relaxed)) {
                if (const auto next = mCollection.GetNextSample()) {
                    mFrame.Push(TimeLineRecord(*next, AuxiliaryValue()));
                }
            }
            const uint64_t count = chunk->GetSampleCount();
            const int64_t pending = mCollection.TakePendingSamples(count);
            if (pending > 0) {
                Append(Filling(*chunk, pending));
            } else if (pending < 0) {
                if (static_cast<uint64_t>(-pending) == count) {
                    return;
                }
                chunk = WithoutFirst(*chunk, static_cast<uint64_t>(-pending));
            }
            mCollection.AddData(std::shared_ptr<const Chunk>(chunk));
            QueueHeldInterval(dispatcher);
            mFrame.Push(std::move(chunk));
            return;
        }
        if (item->GetTypeId() == SamplingConfigurationData::TypeId()) {
            const auto configuration = std::dynamic_pointer_cast<const SamplingConfigurationData>(item);
            if (configuration == nullptr) {
                throw std::runtime_error("dynamic_cast failed despite type-id match");
            }
            EndPassingBy();
            const Arrival arrival =
                ArrivalOf(configuration->mCapture, configuration->mCaptureNumber, configuration->mCaptureStart, true);
            if (arrival != Arrival::InTime && arrival != Arrival::AtItsPlace) {
                // Neither the record nor its samples reach the open stream, which goes on as if they had not come.
                mInput.PassBy(*configuration);
                mChunkFate.store(mChunkFate.load(std::memory_order_relaxed) == ChunkFate::Refused
                                     ? ChunkFate::PassingByRefused
                                     : ChunkFate::PassingByTaken,
                                 std::memory_order_relaxed);
                DropLateStream(*configuration, arrival);
                return;
            }
            if (arrival == Arrival::AtItsPlace) {
                // Taken as if it had come in time: its own end ends it.
                std::erase_if(mEndedCaptures, [&](const EndedCapture& ended) {
                    return SameCapture(ended.mCapture, configuration->mCapture);
                });
            }
            const bool wasOpen = mInput.IsOpen();
            const std::weak_ptr<CaptureCutoff> open = mInput.Capture();
            const uint64_t openNumber = mInput.CaptureNumber();
            if (!mInput.Open(*configuration)) {
                // The stream goes on where it stands.
                return;
            }
            // The open stream's capture, whose end never came, is over where this capture starts.
            if (wasOpen) {
                EndOpenCapture(dispatcher, open, openNumber, configuration->mCapture, configuration->mCaptureStart);
            }
            const bool taken = ProcessSamplingConfiguration(dispatcher, *configuration);
            mChunkFate.store(taken ? ChunkFate::Taken : ChunkFate::Refused, std::memory_order_relaxed);
            mLatestCapture = std::max(mLatestCapture, configuration->mCaptureNumber);
            if (!taken) {
                return;
            }
            mTimeLineSent.store(true, std::memory_order_relaxed);
            mFrame.Push(TimeLineRecord(configuration));
            return;
        }
        if (const auto end = NodeKindFrame::RecordAs<CaptureEndData>(item)) {
            // Not forwarded: what reads the store's output takes its stream, not the capture's bounds.
            TakeCaptureEnd(dispatcher, *end);
            return;
        }
        throw std::runtime_error("unknown Data");
    }

    // A new interface over the store's collection, sharing it.
    std::unique_ptr<Api> GetApi() const { return std::make_unique<StoreApi>(mCollection); }

    // The node is gone: the readers of its interfaces, made before or after, fail from now on.
    void CloseCollection() { mCollection.Close(); }

private:
    // What becomes of the chunks after a record: of the open stream, taken, or dropped where the store refused its
    // sampling configuration (counted toward the stream all the same, as far as it stands); or of a stream that passes
    // by (ArrivalOf), counted toward nothing and dropped, over an open stream that was taken or refused, whose chunks
    // are again as they were from the next record on.
    enum class ChunkFate : uint8_t { Taken, Refused, PassingByTaken, PassingByRefused };
    static bool PassingBy(ChunkFate fate) {
        return fate == ChunkFate::PassingByTaken || fate == ChunkFate::PassingByRefused;
    }
    // The stream that passed by is over at the next record: the open stream's chunks are as they were.
    void EndPassingBy() {
        const ChunkFate fate = mChunkFate.load(std::memory_order_relaxed);
        if (PassingBy(fate)) {
            mChunkFate.store(fate == ChunkFate::PassingByRefused ? ChunkFate::Refused : ChunkFate::Taken,
                             std::memory_order_relaxed);
        }
    }

    // A capture whose end the store took, and whether the store shows it without holding any of it.
    struct EndedCapture {
        std::weak_ptr<CaptureCutoff> mCapture;
        bool mShownEmpty = false;
    };

    static typename Collection::Configuration MakeCollectionConfiguration(
        const std::shared_ptr<StoreMemoryAccount>& memory) {
        const std::weak_ptr<StoreMemoryAccount> link = memory;
        typename Collection::Configuration configuration;
        configuration.mDataAdded = [link](const SampleData<Chunk>& entry) {
            if (const auto account = link.lock()) {
                account->Change(static_cast<int64_t>(entry.mData->GetMemoryBytes()));
            }
        };
        configuration.mDataReleased = [link](const SampleData<Chunk>& entry) {
            if (const auto account = link.lock()) {
                account->Change(-static_cast<int64_t>(entry.mData->GetMemoryBytes()));
            }
        };
        return configuration;
    }

    void RegisterThunks(Redux::ReduxStore& store) {
        auto self = this->shared_from_this();
        if constexpr (Kind::kAnalog) {
            store.AddThunk(AnalogActions::SetValueConfiguration::TypeId(),
                           [self](Dispatcher& dispatcher, const Redux::Action& action) {
                               self->SetValueConfiguration(
                                   dispatcher, dynamic_cast<const AnalogActions::SetValueConfiguration&>(action));
                           });
        }
        store.AddThunk(StoreActions::SetDiscardDataOlderThan::TypeId(),
                       [self](Dispatcher& dispatcher, const Redux::Action& action) {
                           self->SetDiscardDataOlderThan(
                               dispatcher, dynamic_cast<const StoreActions::SetDiscardDataOlderThan&>(action));
                       });
        store.AddThunk(
            NodeActions::StartSerialization::TypeId(), [self](Dispatcher& dispatcher, const Redux::Action& action) {
                self->StartSerialization(dispatcher, dynamic_cast<const NodeActions::StartSerialization&>(action));
            });
        store.AddThunk(
            NodeActions::StartDeserialization::TypeId(), [self](Dispatcher& dispatcher, const Redux::Action& action) {
                self->StartDeserialization(dispatcher, dynamic_cast<const NodeActions::StartDeserialization&>(action));
            });
    }

    // The store's entry of a capture whose end it took; null for another.
    const EndedCapture* FindEnded(const std::weak_ptr<CaptureCutoff>& capture) const {
        const auto ended = std::find_if(mEndedCaptures.begin(), mEndedCaptures.end(),
                                        [&](const EndedCapture& each) { return SameCapture(each.mCapture, capture); });
        return ended == mEndedCaptures.end() ? nullptr : &*ended;
    }
    EndedCapture* FindEnded(const std::weak_ptr<CaptureCutoff>& capture) {
        return const_cast<EndedCapture*>(std::as_const(*this).FindEnded(capture));
    }

    // Whether the store has taken the end of `capture`, numbered `number`, already, or a later capture's record (its
    // time line has gone on past it).
    bool Ended(const std::weak_ptr<CaptureCutoff>& capture, uint64_t number) const {
        return (number != 0 && number < mLatestCapture) || FindEnded(capture) != nullptr;
    }

    // Whether a capture numbered after `number` is placed on the store's time line: its stream is open here, or the
    // store ended it holding some of it, lacking it or refusing it. One the store shows holding none of does not count.
    bool LaterCapturePlaced(uint64_t number) const {
        if (mInput.IsOpen() && mInput.CaptureNumber() > number) {
            return true;
        }
        return std::any_of(mEndedCaptures.begin(), mEndedCaptures.end(), [&](const EndedCapture& ended) {
            const auto capture = ended.mCapture.lock();
            return !ended.mShownEmpty && capture != nullptr && capture->Number() > number;
        });
    }

    // What a record that opens a stream of `capture` (`stream`), or the capture's end, is to the store, by the capture,
    // which starts at `lineStart` on its capture line, and what the store has taken of the captures: the one place that
    // tells a record that comes after the store moved on from its capture, before it reaches the input. Such a record
    // comes where an output upstream held a stream, or kept ends, for a consumer that went and came back: a consumer
    // back on the disaggregator's index it left, a store moved between a creator's outputs and back, a node put in the
    // place of one that went, the disaggregator's input back.
    enum class Arrival {
        // Of no capture, of the capture whose stream is open here, or of one the store has not ended: taken as it
        // comes.
        InTime,
        // A stream of a capture the store shows holding none of it (or took no part in), while nothing of its time line
        // lies at or after the capture's place and no later capture is placed: taken there as if it had come in time.
        AtItsPlace,
        // A stream of a capture ended here that cannot lie at its place, dropped with a line that says why: a later
        // capture is placed; samples lie at or after the capture's start; the time line went on past it (a capture the
        // store refused, samples discarded since).
        AfterLaterCapture,
        OnSamplesHeld,
        PastTimeLine,
        // Another end of a capture the store ended already (TakeCaptureEndAgain).
        EndAgain,
    };
    Arrival ArrivalOf(const std::weak_ptr<CaptureCutoff>& capture,
                      uint64_t number,
                      const GraphTime& lineStart,
                      bool stream) const {
        if (!Ended(capture, number) || (mInput.IsOpen() && SameCapture(mInput.Capture(), capture))) {
            return Arrival::InTime;
        }
        if (!stream) {
            return Arrival::EndAgain;
        }
        if (LaterCapturePlaced(number)) {
            return Arrival::AfterLaterCapture;
        }
        if (mCollection.SamplesFromPlaceOf(lineStart) > 0) {
            const SampleInterval held = mCollection.GetHeldSamples().first;
            return held.mBegin != held.mEnd ? Arrival::OnSamplesHeld : Arrival::PastTimeLine;
        }
        const EndedCapture* ended = FindEnded(capture);
        return ended == nullptr || ended->mShownEmpty ? Arrival::AtItsPlace : Arrival::PastTimeLine;
    }

    // The end of a capture, whichever way it reaches the store; one rule for all of them, so that a store that shows a
    // capture's number holds it up to the capture's end in its data interval and names in one line what it lacks of
    // it (the capture is then not stored whole), and no sample it holds ever moves:
    // - behind the capture's samples, or behind the rest of them an output held for a pipe added back (or for the
    //   node put in the place of the one that went), or behind all of them taken at the capture's place after it was
    //   shown holding none of it (Arrival::AtItsPlace): the end closes the stream open here, filled up to where the
    //   end's extent says the stream ran on the store's channel;
    // - without an extent, closing the stream open here: the store took part of the capture on another index of the
    //   disaggregator and the end came from an index whose channel the capture did not enable. It lacks the rest, up
    //   to the capture's end (its length on the capture line);
    // - kept by an output for a consumer that had no pipe while the capture's stream went out there
    //   (CaptureEndData::mStreamMissed), also one the disaggregator rebuilt for a capture none of which reached it: a
    //   store that took nothing of the capture lacks all of it, filled at once up to its end; one that holds no sample
    //   yet (no rate) has nothing to fill it with, and names it at the capture's rate;
    // - without an extent from an index whose channel the capture did not enable, to a store that took nothing of the
    //   capture: nothing of its channel was captured. The store shows the number and holds none of it, says nothing,
    //   and the next capture lies at its place;
    // - another end of a capture the store ended already (TakeCaptureEndAgain), which leaves the open stream open and
    //   taking its samples, refused or not;
    // - none, the end gone with a node removed on the way: the next capture's record, or another capture's end, ends
    //   it where the next capture starts (EndOpenCapture).
    // The number the store shows never goes back: a capture taken at its place after a later one was shown holding
    // none of it leaves the later number shown.
    void TakeCaptureEnd(Dispatcher& dispatcher, const CaptureEndData& end) {
        EndPassingBy();
        if (ArrivalOf(end.mCapture, end.mCaptureNumber, end.mCaptureStart, false) == Arrival::EndAgain) {
            mInput.EndPassing(end);
            TakeCaptureEndAgain(dispatcher, end);
            return;
        }
        const bool wasOpen = mInput.IsOpen();
        const std::weak_ptr<CaptureCutoff> open = mInput.Capture();
        const uint64_t openNumber = mInput.CaptureNumber();
        mInput.End(end);
        if (wasOpen) {
            EndOpenCapture(dispatcher, open, openNumber, end.mCapture, end.mCaptureStart);
        }
        EndCapture(dispatcher, end, wasOpen && SameCapture(open, end.mCapture));
        QueueHeldInterval(dispatcher, mLatestCapture);
    }

    // A record of another capture than the one whose stream is open here, whose end never came (it went with a node
    // removed on the way, whose line named it): that capture is over where the next one (`next`, starting at
    // `nextStart` on its capture line) starts. What the store lacks of it is filled now, the lack named, and the store
    // shows its number (or the later one it shows already).
    void EndOpenCapture(Dispatcher& dispatcher,
                        const std::weak_ptr<CaptureCutoff>& open,
                        uint64_t number,
                        const std::weak_ptr<CaptureCutoff>& next,
                        const GraphTime& nextStart) {
        if (!NamesCapture(open) || SameCapture(open, next) || FindEnded(open) != nullptr) {
            return;
        }
        RememberEnded(open, false);
        // Holding no sample, the time line moves to where the capture ended.
        const SamplingConfiguration before = mCollection.GetSamplingConfiguration();
        CaptureEnding ending;
        if (NamesCapture(next)) {
            ending = mCollection.EndCaptureBefore(CaptureStream{open, GraphTime(), 0}, nextStart);
        }
        PublishMovedTimeLine(dispatcher, before);
        AppendEndFilling(ending.mFill);
        ReportEnding(number, open.lock(), ending);
        QueueHeldInterval(dispatcher, std::max(number, mLatestCapture));
    }

    // `shownEmpty`: the store shows the capture without holding any of it, and named no lack of it.
    void RememberEnded(const std::weak_ptr<CaptureCutoff>& capture, bool shownEmpty) {
        if (NamesCapture(capture)) {
            // Those whose cutoffs are gone can send nothing more.
            std::erase_if(mEndedCaptures, [](const EndedCapture& ended) { return ended.mCapture.expired(); });
            mEndedCaptures.push_back({capture, shownEmpty});
        }
    }

    // A stream of a capture ended here that cannot lie at its place (`arrival` says why): dropped with its end, with
    // one line.
    void DropLateStream(const SamplingConfigurationData& record, Arrival arrival) {
        const char* why = arrival == Arrival::AfterLaterCapture ? "a later capture lies after it on its time line"
                          : arrival == Arrival::OnSamplesHeld   ? "it holds samples at or after the capture's start"
                                                                : "its time line has gone on past it";
        TERVAN_LOG(StoreName() + " drops the rest of capture " + std::to_string(record.mCaptureNumber) +
                   ", which reaches it after the capture's end: " + why + "; the capture is not stored whole");
        if (const auto capture = record.mCapture.lock()) {
            capture->MarkNotWhole();
        }
    }

    // How far the capture's stream ran on the store's channel, as far as `end` tells: its extent; for an end without
    // one that closes the stream open here (`took`) or that went out without the pipe that brings it, the capture's
    // length on its capture line.
    static std::optional<CaptureExtent> StreamRan(const CaptureEndData& end, bool took) {
        if (end.mExtent || !(took || end.mStreamMissed)) {
            return end.mExtent;
        }
        return end.mCaptureLength;
    }

    // Whether the store has a rate that places samples: without one it holds no sample yet.
    bool HasRate() const { return IsUsableSampleRate(mCollection.GetSamplingConfiguration().mSampleRate); }

    // `extent` as samples at the store's rate, which HasRate.
    int64_t SamplesAtStoreRate(const CaptureExtent& extent) const {
        const double rate = mCollection.GetSamplingConfiguration().mSampleRate;
        return std::llround(static_cast<double>(extent.mSamples) * rate / extent.mSampleRate);
    }

    // The end of a capture the store ended here for the first time (see TakeCaptureEnd). `took`: the end closes the
    // stream of the capture open here. A refusal of the capture by this store said so already.
    void EndCapture(Dispatcher& dispatcher, const CaptureEndData& end, bool took) {
        const uint64_t number = end.mCaptureNumber;
        mLatestCapture = std::max(mLatestCapture, number);
        const std::optional<CaptureExtent> ran = StreamRan(end, took);
        const bool lacksAll = end.mStreamMissed && !took && ran && IsUsableSampleRate(ran->mSampleRate);
        RememberEnded(end.mCapture, !took && !lacksAll);
        const SamplingConfiguration before = mCollection.GetSamplingConfiguration();
        CaptureEnding ending =
            mCollection.EndCapture(CaptureStream{end.mCapture, end.mCaptureStart, 0}, ran, end.mCaptureLength);
        std::optional<CaptureExtent> unfilled;
        if (lacksAll && HasRate()) {
            // Its time line passes over the capture, filled now up to its end, as the line says.
            ending.mLacking += SamplesAtStoreRate(*ran);
            ending.mFill = mCollection.GoOnAtLineEnd();
        } else if (lacksAll) {
            unfilled = ran;
        }
        PublishMovedTimeLine(dispatcher, before);
        AppendEndFilling(ending.mFill);
        ReportEnding(number, end.mCapture, ending, unfilled);
    }

    // Another end of a capture the store ended already: of the rest of the capture that came late (dropped with its
    // line), one an output kept for a pipe added back, or one of a capture before the latest the store took part in.
    // Only a capture the store shows without holding any of it learns something from it, when the end says that the
    // capture's stream ran on the store's channel after all (it has an extent, or it is kept for a consumer that went):
    // the store lacks the whole capture. While no later capture is placed (LaterCapturePlaced), its time line goes on
    // at the capture's end, filled up to it now; once one is, the lack is only named (the samples up to that capture
    // are filled as it is placed), unless its stream came late and its line said so.
    void TakeCaptureEndAgain(Dispatcher& dispatcher, const CaptureEndData& end) {
        EndedCapture* ended = FindEnded(end.mCapture);
        const std::optional<CaptureExtent> ran = StreamRan(end, false);
        if (ended == nullptr || !ended->mShownEmpty || !ran || !IsUsableSampleRate(ran->mSampleRate)) {
            return;
        }
        const bool past = LaterCapturePlaced(end.mCaptureNumber);
        if (past && !end.mStreamMissed) {
            return;
        }
        ended->mShownEmpty = false;
        CaptureEnding ending;
        std::optional<CaptureExtent> unfilled;
        if (HasRate()) {
            ending.mLacking = SamplesAtStoreRate(*ran);
        } else {
            unfilled = ran;
        }
        if (!past) {
            const SamplingConfiguration before = mCollection.GetSamplingConfiguration();
            (void)mCollection.EndCapture(CaptureStream{end.mCapture, end.mCaptureStart, 0}, ran, end.mCaptureLength);
            ending.mFill = mCollection.GoOnAtLineEnd();
            PublishMovedTimeLine(dispatcher, before);
            AppendEndFilling(ending.mFill);
        }
        ReportEnding(end.mCaptureNumber, end.mCapture, ending, unfilled);
        QueueHeldInterval(dispatcher);
    }

    // Holding no sample, the collection's time line moved (to where a capture ends) since it read `before`: the state
    // shows where it lies now.
    void PublishMovedTimeLine(Dispatcher& dispatcher, const SamplingConfiguration& before) {
        if (!(mCollection.GetSamplingConfiguration() == before)) {
            SynchronousActions::SetSamplingConfigurationPrivate publish;
            publish.mSamplingConfiguration = mCollection.GetSamplingConfiguration();
            dispatcher.Dispatch(publish);
        }
    }

    // `count` samples of the last sample's value (level), up to a capture's end.
    void AppendEndFilling(int64_t count) {
        if (count > 0) {
            if (const auto last = mCollection.GetLastChunk()) {
                Append(EndFilling(*last, count));
            }
        }
    }

    // One line for what the store lacked, left out or held beyond capture `number` at its end; the capture is then
    // marked as not stored whole. Nothing for a capture stored whole. `unfilled`: the whole capture, as far as its
    // stream ran, lacked by a store that holds no sample yet, which has nothing to fill it with.
    void ReportEnding(uint64_t number,
                      const std::shared_ptr<CaptureCutoff>& capture,
                      const CaptureEnding& ending,
                      const std::optional<CaptureExtent>& unfilled = std::nullopt) {
        const int64_t notFilled = unfilled ? unfilled->mSamples : 0;
        if (ending.IsWhole() && notFilled <= 0) {
            return;
        }
        if (capture != nullptr) {
            capture->MarkNotWhole();
        }
        const std::string of = " of capture " + std::to_string(number);
        std::vector<std::string> parts;
        if (notFilled > 0) {
            parts.push_back("lacks " + SamplesText(notFilled) + of + " at " +
                            ShortestNumberText(unfilled->mSampleRate) +
                            " Hz: it holds no sample yet, so they are not filled");
        }
        if (ending.mLacking > 0) {
            parts.push_back("lacks " + SamplesText(ending.mLacking) + of +
                            " (its stream lost them on the way, or reached the store only in part): they are filled "
                            "with the " +
                            (Kind::kAnalog ? "value of the sample after each gap (of the last sample at the capture's "
                                             "end)"
                                           : "level of the sample before them") +
                            ", so that its time line goes on where the capture ends");
        }
        if (ending.mLeftOut > 0) {
            parts.push_back("left out " + SamplesText(ending.mLeftOut) + of +
                            " that lay where it held samples already");
        }
        if (ending.mExcess > 0) {
            parts.push_back("holds " + SamplesText(ending.mExcess) + " past where capture " + std::to_string(number) +
                            " ends");
        }
        std::string line = StoreName();
        for (size_t part = 0; part < parts.size(); ++part) {
            line += (part == 0 ? " " : ", and ") + parts[part];
        }
        TERVAN_LOG(line + "; the capture is not stored whole");
    }

    std::string StoreName() const {
        return std::string(Kind::kAnalog ? "Analog" : "Digital") + " store" + mFrame.NodeIdText();
    }

    static std::string SamplesText(int64_t count) {
        return std::to_string(count) + (count == 1 ? " sample" : " samples");
    }

    // Appends chunks the store made itself, and passes them on as its own samples.
    void Append(std::vector<std::shared_ptr<const Chunk>> chunks) {
        for (auto& chunk : chunks) {
            mCollection.AddData(std::shared_ptr<const Chunk>(chunk));
            mFrame.Push(std::move(chunk));
        }
    }

    // Refused rather than applied while the store holds samples under another rate or sample-zero time: the record
    // would re-time every sample held (a second capture at another rate). One line says so; false then, and the
    // chunks that follow are not stored until a record of the store's own configuration arrives. Another capture at
    // the store's rate goes on where the time line does, each analog stream the delay of the calibration filter it
    // passed into its capture (the record's delay; a digital stream has none). A store emptied by a discard takes
    // any, its time line going on where its samples ended (the collection moves sample zero): so the stores of one
    // capture that ended together start the next capture together, whatever rate each takes. The state then shows the
    // moved sample zero, as does what the store passes on (TimeLineRecord).
    bool ProcessSamplingConfiguration(Dispatcher& dispatcher, const SamplingConfigurationData& record) {
        std::optional<SamplingConfiguration> held;
        const CaptureStream stream{record.mCapture, record.mCaptureStart, record.mResumeSample};
        mTakesCaptures = mTakesCaptures || NamesCapture(record.mCapture);
        if constexpr (Kind::kAnalog) {
            held = mCollection.TakeInputConfiguration(record.mSamplingConfiguration, record.mDelaySamples, stream);
        } else {
            held = mCollection.TakeInputConfiguration(record.mSamplingConfiguration, stream);
        }
        if (held) {
            TERVAN_LOG(RefusalText(*held, record.mSamplingConfiguration));
            return false;
        }
        PublishSamplingConfiguration(dispatcher, mCollection.GetSamplingConfiguration(), record.mAuxiliaryValue);
        return true;
    }

    // What the store passes on for a record it took: the record itself when it says what the store's time line does
    // (a capture's record taken as it is by a store that held nothing), else a record of the store's rate with the
    // time the store gives its next sample as sample zero, and that sample's number (a second capture, which goes on
    // after the samples held; a moved time line; a stream a filter delayed).
    std::shared_ptr<const Data> TimeLineRecord(const std::shared_ptr<const SamplingConfigurationData>& record) const {
        const auto next = mCollection.GetNextSample();
        if (!next || (next->mConfiguration == record->mSamplingConfiguration && next->mSampleNumber == 0 &&
                      record->mSampleNumber == 0 && record->mDelaySamples == 0 && record->mResumeSample == 0)) {
            return record;
        }
        return TimeLineRecord(*next, record->mAuxiliaryValue);
    }

    static std::shared_ptr<const Data> TimeLineRecord(const NextSample& next, double auxiliaryValue) {
        auto line = std::make_shared<SamplingConfigurationData>(next.mConfiguration, auxiliaryValue);
        line->mSampleNumber = next.mSampleNumber;
        return line;
    }

    // `count` samples that fill the time line up to `next`, a stream that begins later than the samples held end:
    // analog, the value of its first sample; digital, the last level held (the first level of `next` in a store
    // that held none).
    std::vector<std::shared_ptr<const Chunk>> Filling(const Chunk& next, int64_t count) const {
        if constexpr (Kind::kAnalog) {
            return AnalogFilling(next.GetSample(0), count);
        } else {
            const auto last = mCollection.GetLastChunk();
            const Chunk& level = last != nullptr && last->GetSampleCount() > 0 ? *last : next;
            const uint64_t at = &level == &next ? 0 : level.GetSampleCount() - 1;
            return DigitalFilling(level.GetBitState(at), count, next.GetRatio());
        }
    }

    // `count` samples after `last`, the last chunk held: its last sample's value (level), up to a capture's end.
    static std::vector<std::shared_ptr<const Chunk>> EndFilling(const Chunk& last, int64_t count) {
        if (last.GetSampleCount() == 0) {
            return {};
        }
        if constexpr (Kind::kAnalog) {
            return AnalogFilling(last.GetSample(last.GetSampleCount() - 1), count);
        } else {
            return DigitalFilling(last.GetBitState(last.GetSampleCount() - 1), count, last.GetRatio());
        }
    }

    double AuxiliaryValue() const {
        if constexpr (Kind::kAnalog) {
            return mAuxiliaryValue.load(std::memory_order_relaxed);
        }
        return 0.0;
    }

    std::string RefusalText(const SamplingConfiguration& held, const SamplingConfiguration& refused) const {
        return RefusedConfigurationText(
                   std::string(Kind::kAnalog ? "Analog" : "Digital") + " store" + mFrame.NodeIdText(), held, refused) +
               ". What follows on its input is not stored until a record of the store's own configuration comes. To " +
               "store another rate, clear the store (SetDiscardDataOlderThan at its last sample, one sample period " +
               "before the end of its dataInterval) or capture into another store";
    }

    // Keeps the auxiliary value (analog), publishes the configuration at once, and queues the data interval of what
    // the store holds. A record no longer resets the interval of a store that holds samples (a second capture at its
    // rate, one stopped before any sample): the state would show nothing where samples are held.
    void PublishSamplingConfiguration(Dispatcher& dispatcher,
                                      const SamplingConfiguration& configuration,
                                      double auxiliaryValue) {
        if constexpr (Kind::kAnalog) {
            mAuxiliaryValue.store(auxiliaryValue, std::memory_order_relaxed);
        }
        SynchronousActions::SetSamplingConfigurationPrivate publish;
        publish.mSamplingConfiguration = configuration;
        dispatcher.Dispatch(publish);
        QueueHeldInterval(dispatcher);
    }

    // Each end rebuilt from its whole and fractional milliseconds.
    static TimeRange NormalisedInterval(const TimeRange& interval) {
        return TimeRange{GraphTime::FromParts(interval.mBegin.ToParts()),
                         GraphTime::FromParts(interval.mEnd.ToParts())};
    }

    // Queues the interval of what the store holds as its data interval: the span of the visible samples, or, with
    // none visible, the empty interval where the next sample goes (the end of what a discard dropped; sample zero in
    // a store that never held a sample). Every change of what the store holds (a chunk, a record, a discard, a
    // restore) queues one. Without a usable rate (a chunk that came before any sampling configuration) the samples
    // have no times, and the interval is left as it is.
    //
    // Takes mIntervalMutex, so that the updates are queued in the order their intervals were read, whichever threads
    // read them: the last one applied shows what the store holds after its last change. With `storedCapture`, the
    // number of a capture whose end came is queued right behind: a state that shows it shows every sample of that
    // capture in its interval.
    void QueueHeldInterval(Dispatcher& dispatcher, std::optional<uint64_t> storedCapture = std::nullopt) const {
        std::lock_guard lock(mIntervalMutex);
        const auto [samples, configuration] = mCollection.GetHeldSamples();
        if (IsUsableSampleRate(configuration.mSampleRate)) {
            auto update = std::make_unique<StoreActions::SetDataInterval>();
            update->mDataInterval = NormalisedInterval(configuration.SampleRangeToTimeRange(samples));
            dispatcher.DispatchAsync(std::move(update));
        }
        if (storedCapture) {
            dispatcher.DispatchAsync(std::make_unique<StoreActions::SetStoredCaptureNumberPrivate>(*storedCapture));
        }
    }

    static void DispatchSerializationStatus(SerializationMode mode, double percentComplete, Dispatcher& dispatcher) {
        auto status = std::make_unique<NodeActions::SetSerializationStatus>();
        status->mSerializationStatus = SerializationStatus{mode, percentComplete};
        dispatcher.DispatchAsync(std::move(status));
    }

    // After a failed serialization or restore: one error line, and the status the operation queued at its start is
    // cleared by an action queued behind it. The failure itself is rethrown by the caller.
    static void ReportFailure(Dispatcher& dispatcher, const std::string& what) {
        TERVAN_LOG(what);
        try {
            dispatcher.DispatchAsync(std::make_unique<StoreActions::ClearSerializationStatusPrivate>());
        } catch (const std::exception& error) {
            TERVAN_LOG(std::string("Clearing the serialization status failed: ") + error.what());
        }
    }

    // The line about the failure being handled: its message, then in parentheses its cause (nested in it by the file
    // classes and the checks of a restore); without one, where the reading stopped (`readOffset`), and `finding`.
    static std::string FailureText(const char* operation,
                                   const std::string& path,
                                   std::optional<uint64_t> readOffset = std::nullopt,
                                   const std::string& finding = {}) {
        std::string text =
            std::string(operation) + " of store file \"" + DiagnosticText::FromClient(path) + "\" failed: ";
        std::string cause;
        try {
            throw;
        } catch (const std::exception& error) {
            text += error.what();
            cause = NestedCause(error);
        } catch (...) {
            text += "unknown error";
        }
        if (cause.empty() && readOffset) {
            cause = "read up to byte " + std::to_string(*readOffset);
        }
        if (!finding.empty()) {
            cause += (cause.empty() ? "" : "; ") + finding;
        }
        if (!cause.empty()) {
            text += (text.ends_with(' ') ? "(" : " (") + cause + ")";
        }
        return text;
    }

    void SetValueConfiguration(Dispatcher& dispatcher, const AnalogActions::SetValueConfiguration& action) {
        AnalogActions::SetValueConfigurationPrivate set;
        set.mValue = action.mValue;
        dispatcher.Dispatch(set);
    }

    // Converts the time with the configuration published in the state, then discards in the collection and
    // publishes the interval the store still holds (the empty interval at the end of what it held once everything
    // is dropped): the state never shows samples the store no longer holds. A time at or past the end of the data
    // interval is refused, an emptied store's included.
    //
    // The time stands for the last sample taken at or before it, not the nearest one: a time less than half a sample
    // period before the end of the data would otherwise round to the end and be refused, though it lies before it
    // (and a cleared store ignores a time before its end). A time within a small fraction of a period of a sample is
    // that sample, so that the end of the data interval less one period clears the store however far its samples
    // lie from sample zero.
    void SetDiscardDataOlderThan(Dispatcher& dispatcher, const StoreActions::SetDiscardDataOlderThan& action) {
        const auto state = std::dynamic_pointer_cast<const State>(dispatcher.GetState());
        if (state == nullptr) {
            throw std::bad_cast();
        }
        mCollection.DiscardDataOlderThan(state->mSamplingConfiguration.SampleAtOrBefore(action.mDiscardOlderThan));
        QueueHeldInterval(dispatcher);
    }

    // Writes the header and the collection's byte form. The configuration in the header is taken in the same hold of
    // the collection mutex as the chunks and the running count; the chunks are written after it is released.
    void StartSerialization(Dispatcher& dispatcher, const NodeActions::StartSerialization& action) {
        DispatchSerializationStatus(SerializationMode::Serializing, 0.0, dispatcher);
        try {
            SerializationFile file(action.mPath, action.mWriteMode == NodeActions::WriteMode::Append);
            mCollection.Serialize(
                file, [&](const SamplingConfiguration& configuration) { WriteHeader(file, configuration); });
            file.Close();
        } catch (...) {
            ReportFailure(dispatcher, FailureText("Serialization", action.mPath));
            throw;
        }
        DispatchSerializationStatus(SerializationMode::SerializationComplete, 100.0, dispatcher);
    }

    // Sample rate, sample-zero time (whole and fractional milliseconds, epsilon) and, analog, the auxiliary value.
    void WriteHeader(SerializationStream& stream, const SamplingConfiguration& configuration) const {
        const auto [milliseconds, fraction] = configuration.mSampleZeroTime.ToParts();
        stream.Write<double>(configuration.mSampleRate);
        stream.Write<int64_t>(milliseconds);
        stream.Write<double>(fraction);
        stream.Write<double>(GraphTime::kEpsilonSeconds);
        if constexpr (Kind::kAnalog) {
            stream.Write<double>(mAuxiliaryValue.load(std::memory_order_relaxed));
        }
    }

    struct Header {
        SamplingConfiguration mSamplingConfiguration;
        double mAuxiliaryValue = 0.0;
    };

    // Restores only into a store that holds no sample and whose input has delivered no sampling configuration. The
    // whole file part is read and checked before anything changes; the chunks then go into the store's own collection
    // in one hold of its mutex, so a failure leaves the store as it was and the interfaces handed out keep seeing the
    // same collection. Every value is checked as outside input: rates and times must be finite (a NaN time could not
    // be published), and the header's configuration must be the collection's, as this store writes them.
    void StartDeserialization(Dispatcher& dispatcher, const NodeActions::StartDeserialization& action) {
        DispatchSerializationStatus(SerializationMode::Deserializing, 0.0, dispatcher);
        Header header;
        std::optional<uint64_t> readOffset;
        try {
            header = Restore(action, readOffset);
        } catch (...) {
            ReportFailure(dispatcher, FailureText("Restore", action.mPath, readOffset, OtherKindFinding(action)));
            throw;
        }
        PublishSamplingConfiguration(dispatcher, header.mSamplingConfiguration, header.mAuxiliaryValue);
        DispatchSerializationStatus(SerializationMode::DeserializationComplete, 100.0, dispatcher);
    }

    // `readOffset` is where the reading stopped, once the file is open.
    Header Restore(const NodeActions::StartDeserialization& action, std::optional<uint64_t>& readOffset) {
        if (action.mReadInterval &&
            (action.mReadInterval->mBegin < 0 || action.mReadInterval->mBegin > action.mReadInterval->mEnd)) {
            throw std::runtime_error(kInvalidIntervalMessage);
        }
        if (mCollection.GetRunningCount() != 0) {
            throw std::runtime_error(kStoreHoldsDataMessage);
        }
        std::optional<DeserializationFile> file;
        OpenForRestore(action, file);
        Header header;
        StoredCollection<Chunk> stored;
        try {
            header.mSamplingConfiguration.mSampleRate = file->template Read<double>();
            const auto milliseconds = file->template Read<int64_t>();
            const auto fraction = file->template Read<double>();
            // The comparison epsilon: every graph time uses the same one, so it is only checked.
            const auto epsilon = file->template Read<double>();
            if constexpr (Kind::kAnalog) {
                header.mAuxiliaryValue = file->template Read<double>();
            }
            CheckSampleRate(header.mSamplingConfiguration.mSampleRate, "its header");
            if (!std::isfinite(fraction) || !std::isfinite(epsilon)) {
                ThrowWithCause(kInvalidTimeMessage, "its header's sample-zero time is not a finite number");
            }
            header.mSamplingConfiguration.mSampleZeroTime = GraphTime::FromParts({milliseconds, fraction});
            stored = Collection::ReadStored(*file);
            CheckSampleRate(stored.mSamplingConfiguration.mSampleRate, "its content");
            if (!(stored.mSamplingConfiguration == header.mSamplingConfiguration)) {
                ThrowWithCause(kConfigurationsDifferMessage,
                               "its header gives " + SamplingConfigurationText(header.mSamplingConfiguration) +
                                   ", its content " + SamplingConfigurationText(stored.mSamplingConfiguration));
            }
        } catch (...) {
            readOffset = file->GetReadOffset();
            throw;
        }
        file->Close();
        file.reset();
        switch (mCollection.RestoreIfEmpty(std::move(stored))) {
            case RestoreOutcome::Restored:
                break;
            case RestoreOutcome::HoldsSamples:
                throw std::runtime_error(kStoreHoldsDataMessage);
            case RestoreOutcome::InputConfigurationTaken:
                // Refused rather than taken: the capture's chunks that follow on the input would be stored at the
                // file's rate. The client who sent the restore hears of it; the capture loses nothing.
                throw std::runtime_error(kInputConfigurationTakenMessage);
        }
        return header;
    }

    // What places samples in time: the readers convert with nothing else.
    static bool IsUsableSampleRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

    // `where` names the part of the file that gives the rate.
    static void CheckSampleRate(double rate, const char* where) {
        if (!IsUsableSampleRate(rate)) {
            ThrowWithCause(kInvalidSampleRateMessage,
                           std::string(where) + " gives " + ShortestNumberText(rate) + " samples/s");
        }
    }

    // The file, or the part of it the read interval selects.
    static void OpenForRestore(const NodeActions::StartDeserialization& action,
                               std::optional<DeserializationFile>& file) {
        if (action.mReadInterval) {
            file.emplace(action.mPath, static_cast<uint64_t>(action.mReadInterval->mBegin),
                         static_cast<uint64_t>(action.mReadInterval->mEnd));
        } else {
            file.emplace(action.mPath);
        }
    }

    // For a failed restore: whether the file reads as the content of a store of the other kind instead, which the
    // header lengths tell apart (the analog header holds one value more).
    static std::string OtherKindFinding(const NodeActions::StartDeserialization& action) {
        if (ReadsAsStoreContent(action, Kind::kAnalog) || !ReadsAsStoreContent(action, !Kind::kAnalog)) {
            return {};
        }
        return Kind::kAnalog ? "the file holds a digital store, not an analog one"
                             : "the file holds an analog store, not a digital one";
    }

    // Whether the file starts as a store of the kind writes it: a header whose sampling configuration the
    // collection's byte form repeats right after it. Reads only those values.
    static bool ReadsAsStoreContent(const NodeActions::StartDeserialization& action, bool analog) noexcept {
        try {
            std::optional<DeserializationFile> file;
            OpenForRestore(action, file);
            const auto rate = file->template Read<uint64_t>();
            const auto milliseconds = file->template Read<int64_t>();
            const auto fraction = file->template Read<uint64_t>();
            file->template Read<double>();
            if (analog) {
                file->template Read<double>();
            }
            return file->template Read<uint8_t>() <= 1 && file->template Read<uint64_t>() == rate &&
                   file->template Read<int64_t>() == milliseconds && file->template Read<uint64_t>() == fraction;
        } catch (...) {
            return false;
        }
    }

    NodeKindFrame mFrame;
    // Reached by the collection's callbacks through a weak link.
    const std::shared_ptr<StoreMemoryAccount> mMemory;
    // Shared with every interface handed out.
    Collection mCollection;
    // Orders the data interval updates (QueueHeldInterval); taken after the node's dispatch lock and before the
    // collection's mutexes.
    mutable std::mutex mIntervalMutex;
    // The auxiliary value of the last sampling configuration received (analog only): written by Execute and a
    // restore, read by a serialization on another thread.
    std::atomic<double> mAuxiliaryValue{0.0};
    // What becomes of the chunks that come now, up to the next record. Only passes use it; atomic since a pass may
    // still run while the node restarts.
    std::atomic<ChunkFate> mChunkFate{ChunkFate::Taken};
    // Whether the store has sent its time line since it last started; cleared by a start, set by the pass that sends
    // it (atomic for the same reason).
    std::atomic<bool> mTimeLineSent{false};
    // Used by passes only. Whether a record of a capture reached the store from its present source; the streams the
    // input took.
    bool mTakesCaptures = false;
    StreamInput mInput{""};
    // The input's sources counted at the last start (start operations only), and whether a new one came since, which
    // the next pass takes: the new source has taken part in no capture here.
    uint64_t mSources = 0;
    std::atomic<bool> mSourceReplaced{false};
    // The captures whose end the store took, while their cutoffs live, each with whether the store shows it without
    // holding any of it.
    std::vector<EndedCapture> mEndedCaptures;
    // The highest number of a capture whose record the store took: a record of one numbered before it comes late.
    uint64_t mLatestCapture = 0;
};

} // namespace Tervan::Graph::Detail
