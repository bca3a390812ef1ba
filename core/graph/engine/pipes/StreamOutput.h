#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/Port.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeConsumer.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/device/CaptureEndData.h"

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// Hands one stream over to the pipes of the indexes of one output port: the one place where a producer (the capture
// interface node, the disaggregator, the creators, the calibration filter, the analyzer's simulation) decides what a
// consumer put in, put back or re-piped gets. A stream runs from its opening record (Begin: a sampling configuration,
// or the disaggregator settings of a capture) to its end (End: the end of a capture); what a producer pushes between
// belongs to it, each record counting so many units (samples, or bytes of the raw stream).
//
// What is held is held for a consumer: the input port at the pipe's far end, as the dock names it
// (InternalPipeDock::GetOutputConsumer; a consumer it does not name is one of its own, which a new reader never is).
// - A consumer whose pipe goes (removed, or the index's consumer replaced) has the output go on taking the stream for
//   it to the stream's end, held for it (in a pipe of a hidden port of the dock, so that it counts in the node's
//   memory), behind the record that takes the stream up where the hold began. Gone between streams, it is held the
//   next one. Once that stream has ended, the ends of later streams are kept for it, marked as missed
//   (CaptureEndData::mStreamMissed) where the stream went out on the output meanwhile.
// - A consumer attached (a pipe added, added back, or the index's consumer replaced while the node did not run) gets
//   what was held for it, on whichever index of the output it comes back; a consumer the output has not fed before gets
//   instead what was held for the consumer that left its index last (a node put in the place of another), unless that
//   consumer comes back itself. A consumer fed before, whose hold went to another, takes such a hold only when it
//   began after the consumer went, so that it never gets again what it took. Then, while a stream runs that it was not
//   held, it gets the record that takes that stream up where it stands now; then the rest. The record that takes a
//   stream up is made in one place, the producer's TakeUp.
// Each index keeps its writer, and so its pipe, for the node's life; a push reads the current list of writers without
// a lock, a count or an allocation.
//
// Threads: Open, ReportHeld and the destructor belong to the node's start operations, which never overlap one another
// and wait for a pass that pushes (PassGate); Begin, Push, End and HandOver to the one thread that pushes at a time.
// A producer that pushes outside passes (the capture interface node's stream thread) may push while Open runs: what it
// pushes meanwhile still reaches the index's own pipe.
class StreamOutput {
public:
    // The record that takes the stream opened by `opening` up `units` further on.
    using TakeUp = std::function<std::shared_ptr<const Data>(const Data& opening, int64_t units)>;

    // A stream opened by a SamplingConfigurationData, taken up by SamplingConfigurationData::TakingUp.
    static std::shared_ptr<const Data> TakeUpSamples(const Data& opening, int64_t samples);
    // A stream that no record opens or ends (the analyzer's simulation): no Begin or End, what was held leads straight
    // on to the rest, and units skipped or missed leave a gap that no record says (the producer says it).
    static std::shared_ptr<const Data> NoTakeUp(const Data&, int64_t) { return nullptr; }

    // With no `takeUp`, the output carries no streams: an index whose pipe goes simply leaves the list, and one
    // attached joins it at once.
    explicit StreamOutput(TakeUp takeUp = nullptr);
    // Makes an output built without one carry streams, taken up by `takeUp`; before the first Open.
    void CarryStreams(TakeUp takeUp = &TakeUpSamples) { mTakeUp = std::move(takeUp); }
    ~StreamOutput();

    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;

    // The indexes of output port `name` attached now, in list order: each index's writer, made now if it has none, is
    // made the source of that port index on `dock`, and what the rules above give each consumer that came or went since
    // the last call is due for the next push (HasHandOverDue). `dock` must outlive this object.
    void Open(InternalPipeDock& dock, const std::string& name, const std::vector<uint64_t>& indexes);

    // A stream begins with `opening`, pushed to every index of the list.
    void Begin(const std::shared_ptr<const Data>& opening);
    // Pushes a record of the stream (or of none) to every index of the list, in list order; it carries `units` of the
    // stream.
    void Push(const std::shared_ptr<const Data>& record, int64_t units = 0) {
        if (mHandOverDue.load(std::memory_order_acquire)) {
            HandOver();
        }
        if (mSkipped) {
            TakeUpAfterSkip();
        }
        for (PipeWriter* writer : *mCurrent.load(std::memory_order_acquire)) {
            writer->Push(record);
        }
        mUnits += units;
    }
    // The stream ends with `end`: pushed to every index of the list, and kept for the consumers whose ends are kept.
    void End(const std::shared_ptr<const CaptureEndData>& end);
    // `units` of the stream go to none of its indexes (a producer's bound on what is held, while no consumer is fed):
    // a consumer held for gets, once attached again, the record that takes the stream up where it stands behind what
    // was held.
    void Skip(int64_t units);
    // The bytes held for consumers to come back.
    uint64_t HeldBytes() const;

    // Whether a consumer came or went that the pushing thread is to hand over to (HandOver), also when it has nothing
    // to push.
    bool HasHandOverDue() const { return mHandOverDue.load(std::memory_order_acquire); }
    // Gives each consumer what is due to it; the pushing thread only.
    void HandOver();

    // Whether a stream runs, and the record that takes it up where it stands now (null between streams). The pushing
    // thread only.
    bool InStream() const { return mOpening != nullptr; }
    std::shared_ptr<const Data> TakeUpNow() const;

    // The number of writers of the current list.
    size_t GetCount() const { return mCurrent.load(std::memory_order_acquire)->size(); }
    // The indexes attached at the last Open, in list order.
    std::vector<Port> GetAttachedPorts() const;
    // Whether the output holds what it takes for a consumer to come back (or will from the next push).
    bool Holds() const;
    // Whether what the output takes reaches a consumer attached.
    bool Feeds() const;
    // Of a stream no record opens: what makes it begins or ends a run of it here (a simulation started or stopped).
    // The pushing thread only.
    void NewRun();
    // Of a stream no record opens: the units of the run going on that the consumers the dock named, attached at the
    // hand-overs since the last call, lack before what they got (the hold they took, or the stream from then on),
    // having taken none of them from this output (a new consumer, one whose hold went to another, one moved here from
    // another output). One that gets a hold begun in an earlier run, or comes between runs, lacks none.
    int64_t TakeUnitsMissed();

    // For the node's end: one line for each index from which consumers went that records are held for, or whose pipe
    // holds what reached it after its consumer went, naming `node` ("DigitalCreatorNode node 10"), the records and
    // every capture among them; the records go, and each capture is marked as not stored whole.
    void ReportHeld(const std::string& node);

private:
    using List = std::vector<PipeWriter*>;

    // Where the pushing thread stands: the streams (or, of a stream no record opens, the runs) begun and ended so far
    // (one runs while the count is odd), and the units pushed since the last of them.
    struct Position {
        uint64_t mPhase = 0;
        int64_t mUnits = 0;

        friend auto operator<=>(const Position&, const Position&) = default;
    };

    // A pipe of a hidden port of the index a consumer went from, which keeps a hold's records; reused once handed
    // over.
    struct HoldPipe {
        uint64_t mOrigin = 0;
        std::unique_ptr<PipeWriter> mWriter;
        PipeReader mReader;
        bool mFree = true;
    };

    enum class Hold { Active, KeepsEnds };

    // What is held for one consumer that went.
    struct Held {
        // The index it went from.
        uint64_t mOrigin = 0;
        // Holds begun later have a higher one.
        uint64_t mOrder = 0;
        Position mStart;
        Hold mState = Hold::Active;
        // Keeping ends, it holds the stream again from the next hand-over: the consumer it is for was piped and taken
        // away again before a hand-over (a pipe removed in a stream).
        bool mResumeDue = false;
        // Keeping ends: the stream that runs went out without its consumer.
        bool mMissed = false;
        // Holding: units of the stream went past it (Skip).
        bool mSkipped = false;
        HoldPipe* mPipe = nullptr;
    };

    struct Index {
        std::unique_ptr<PipeWriter> mWriter;
        // Readers of its pipe the dock had handed out at the last Open.
        uint64_t mReaders = 0;
        bool mAttached = false;
        // Its own writer is in the published list.
        bool mListed = false;
        // Its consumer is to get what is due at the next HandOver.
        bool mJoinDue = false;
        // Its consumer, while attached (and the last one, after), and whether the dock named it.
        uint64_t mConsumer = 0;
        bool mNamed = false;
    };

    // A consumer that went from an index: held for from the next hand-over (`mHolds`), or only where it stood then
    // (one whose hold another took before it began); `mFed`: it was fed there, not only piped and taken away again
    // before a hand-over.
    struct Leaving {
        uint64_t mConsumer = 0;
        uint64_t mOrigin = 0;
        bool mFed = true;
        bool mHolds = true;
    };

    // The pushing thread, after Skip: the writers of the list (all holds) get the record that takes the stream up where
    // the next record lies.
    void TakeUpAfterSkip();
    // The caller holds mMutex: the consumer of index `number` went (one piped and taken away again before anything was
    // handed over to it as if it had come and gone at once).
    void Leave(uint64_t number, Index& index);
    // The consumer's number: one of its own for a consumer the dock does not name. The caller holds mMutex.
    uint64_t ConsumerOf(const std::optional<PipeConsumer>& consumer);
    // Whether the consumer is attached to an index. The caller holds mMutex.
    bool IsAttached(uint64_t consumer) const;
    // The hold consumer `consumer` takes when attached to index `number` (see the class comment); none when it takes
    // none. The caller holds mMutex.
    std::map<uint64_t, Held>::iterator HoldFor(uint64_t consumer, uint64_t number);
    // Begins a hold for `consumer`, gone from `origin`, at `now`. The pushing thread, holding mMutex.
    void BeginHold(uint64_t consumer, uint64_t origin, const Position& now);
    // Publishes the list of the listed indexes' writers and the holds'. The caller holds mMutex.
    void Publish();
    // Sets mHandOverDue. The caller holds mMutex.
    void UpdateDue();

    TakeUp mTakeUp;
    // Guards every member below but the pusher's (mOpening, mUnits, mPhase, mSkipped), mCurrent and mHandOverDue:
    // taken by Open, Begin, End, HandOver and ReportHeld, never by Push. A leaf lock.
    mutable std::mutex mMutex;
    InternalPipeDock* mDock = nullptr;
    std::string mName;
    std::map<uint64_t, Index> mIndexes;
    std::vector<uint64_t> mAttachedOrder;
    // A stream runs: set by Begin, cleared by End, for Open.
    bool mStreamOpen = false;
    // By consumer.
    std::map<uint64_t, Held> mHolds;
    std::vector<Leaving> mLeaving;
    std::vector<std::unique_ptr<HoldPipe>> mHoldPipes;
    uint64_t mLastHold = 0;
    // The numbers of the consumers the dock named, and of the consumers that went, where they stood then.
    std::map<PipeConsumer, uint64_t> mNamed;
    uint64_t mLastConsumer = 0;
    std::map<uint64_t, Position> mWent;
    int64_t mUnitsMissed = 0;
    // Every list published, so that a push needs no count to keep the one it reads.
    std::vector<std::unique_ptr<const List>> mLists;
    std::atomic<const List*> mCurrent{nullptr};
    std::atomic<bool> mHandOverDue{false};
    // The pushing thread's: the record that opened the stream that runs, the streams (runs) begun and ended, and the
    // units pushed since.
    std::shared_ptr<const Data> mOpening;
    uint64_t mPhase = 0;
    int64_t mUnits = 0;
    // Units were skipped since the last record pushed.
    bool mSkipped = false;
};

} // namespace Tervan::Graph
