#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/InternalPipeDock.h"
#include "graph/engine/PipeReader.h"
#include "graph/engine/PipeWriter.h"
#include "graph/engine/Port.h"
#include "graph/records/device/CaptureEndData.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tervan::Graph {

// Hands one stream over to the pipes of the indexes of one output port: the one place where a producer (the capture
// interface node, the disaggregator, the creators, the calibration filter, the analyzer's simulation) decides what a
// consumer put in, put back or re-piped gets. A stream runs from its opening record (Begin: a sampling configuration,
// or the disaggregator settings of a capture) to its end (End: the end of a capture); what a producer pushes between
// belongs to it, each record counting so many units (samples, or bytes of the raw stream). Per index:
// - A pipe removed in a stream: the index goes on taking the stream to its end, held for a pipe added back (a pipe of a
//   hidden port of the dock, so that it counts in the node's memory), behind the record that takes the stream up
//   where the hold began. Removed between streams, it holds the next one.
// - Once its held stream has ended with no pipe back, the index keeps the end of every later stream for the pipe added
//   back, marked as missed (CaptureEndData::mStreamMissed) where the stream went out on the output without it.
// - A pipe attached (added, added back, or the index's consumer replaced while the node did not run: the dock handed
//   out a new reader of its pipe) gets what the index held, behind the record that takes the stream up where the hold
//   began; then, while a stream runs that it was not holding, the record that takes that stream up where it stands
//   now; then the rest. The record that takes a stream up is made in one place, the producer's TakeUp.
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
    // A stream that no record opens or ends (the analyzer's simulation): no Begin or End, what an index held leads
    // straight on to the rest, and units skipped leave a gap that no record says (the producer says it).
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
    // made the source of that port index on `dock`, and what the rules above give each index changed since the last
    // call is due for the next push (HasHandOverDue). `dock` must outlive this object.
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
    // The stream ends with `end`: pushed to every index of the list, and kept for the indexes that keep ends.
    void End(const std::shared_ptr<const CaptureEndData>& end);
    // `units` of the stream go to none of its indexes (a producer's bound on what its indexes hold, while none is
    // attached): an index that holds gets, once attached again, the record that takes the stream up where it stands
    // behind what it held.
    void Skip(int64_t units);
    // The bytes the indexes hold for pipes added back.
    uint64_t HeldBytes() const;

    // Whether an index waits for what the rules give it: the pushing thread is to call HandOver, also when it has
    // nothing to push.
    bool HasHandOverDue() const { return mHandOverDue.load(std::memory_order_acquire); }
    // Gives each index what is due to it; the pushing thread only.
    void HandOver();

    // Whether a stream runs, and the record that takes it up where it stands now (null between streams). The pushing
    // thread only.
    bool InStream() const { return mOpening != nullptr; }
    std::shared_ptr<const Data> TakeUpNow() const;

    // The number of writers of the current list.
    size_t GetCount() const { return mCurrent.load(std::memory_order_acquire)->size(); }
    // The indexes attached at the last Open, in list order.
    std::vector<Port> GetAttachedPorts() const;
    // Whether an index holds what it takes (or will from the next push) for a pipe added back.
    bool Holds() const;

    // For the node's end: one line for each index that holds records for a pipe added back, or whose pipe holds what
    // reached it after its consumer went, naming `node` ("DigitalCreatorNode node 10"), the records and every capture
    // among them; the records go, and each capture is marked as not stored whole.
    void ReportHeld(const std::string& node);

private:
    using List = std::vector<PipeWriter*>;

    enum class Hold { None, Due, Active, KeepsEnds };

    struct Index {
        std::unique_ptr<PipeWriter> mWriter;
        // Readers of its pipe the dock had handed out at the last Open.
        uint64_t mReaders = 0;
        bool mAttached = false;
        // In the published list (its own writer, or its hold's).
        bool mListed = false;
        // What its next HandOver gives it, attached.
        bool mJoinDue = false;
        Hold mHold = Hold::None;
        // The hidden port's pipe that keeps what it holds, from the record that takes the stream up where the hold
        // began (none for a hold begun between streams).
        std::unique_ptr<PipeWriter> mHoldWriter;
        PipeReader mHoldReader;
        // Keeping ends: the stream that runs went out without it.
        bool mMissed = false;
        // Holding: units of the stream went past it (Skip).
        bool mSkipped = false;
    };

    // The pushing thread, after Skip: the writers of the list (all holds) get the record that takes the stream up where
    // the next record lies.
    void TakeUpAfterSkip();
    // Publishes the list of the listed indexes' writers. The caller holds mMutex.
    void Publish();
    // Sets mHandOverDue from the indexes. The caller holds mMutex.
    void UpdateDue();

    TakeUp mTakeUp;
    // Guards every member below but the pusher's (mOpening, mUnits), mCurrent and mHandOverDue: taken by Open,
    // Begin, End, HandOver and ReportHeld, never by Push. A leaf lock.
    mutable std::mutex mMutex;
    InternalPipeDock* mDock = nullptr;
    std::string mName;
    std::map<uint64_t, Index> mIndexes;
    std::vector<uint64_t> mAttachedOrder;
    // A stream runs: set by Begin, cleared by End, for Open.
    bool mStreamOpen = false;
    // Every list published, so that a push needs no count to keep the one it reads.
    std::vector<std::unique_ptr<const List>> mLists;
    std::atomic<const List*> mCurrent{nullptr};
    std::atomic<bool> mHandOverDue{false};
    // The pushing thread's: the record that opened the stream that runs, and the units pushed since.
    std::shared_ptr<const Data> mOpening;
    int64_t mUnits = 0;
    // Units were skipped since the last record pushed.
    bool mSkipped = false;
};

} // namespace Tervan::Graph
