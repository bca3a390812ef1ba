#include "graph/engine/pipes/StreamOutput.h"

#include "graph/records/CapturesNamed.h"
#include "graph/records/SamplingConfigurationData.h"
#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

namespace {

// The dock port that keeps what is held for a consumer that went from an index (the index of the port): not one of
// the node's ports, so no pipe of the graph reaches it. Each further hold at once from one index has a port of its own.
std::string HoldingPortName(const std::string& name, size_t further) {
    return name + "#held" + (further == 0 ? std::string() : std::to_string(further));
}

} // namespace

std::shared_ptr<const Data> StreamOutput::TakeUpSamples(const Data& opening, int64_t samples) {
    return static_cast<const SamplingConfigurationData&>(opening).TakingUp(samples);
}

StreamOutput::StreamOutput(TakeUp takeUp) : mTakeUp(std::move(takeUp)) {
    mLists.push_back(std::make_unique<const List>());
    mCurrent.store(mLists.back().get(), std::memory_order_release);
}

StreamOutput::~StreamOutput() = default;

void StreamOutput::Open(InternalPipeDock& dock, const std::string& name, const std::vector<uint64_t>& indexes) {
    std::lock_guard lock(mMutex);
    mDock = &dock;
    mName = name;
    if (!mTakeUp) {
        for (auto& [number, index] : mIndexes) {
            index.mAttached = index.mListed = false;
        }
        for (const uint64_t number : indexes) {
            Index& index = mIndexes[number];
            if (!index.mWriter) {
                index.mWriter = std::make_unique<PipeWriter>();
            }
            dock.ConnectOutput(PipeReader(*index.mWriter), name, static_cast<size_t>(number));
            index.mAttached = index.mListed = true;
        }
        mAttachedOrder = indexes;
        Publish();
        return;
    }
    for (auto& [number, index] : mIndexes) {
        if (index.mAttached && std::find(indexes.begin(), indexes.end(), number) == indexes.end()) {
            index.mAttached = false;
            Leave(number, index);
        }
    }
    for (const uint64_t number : indexes) {
        Index& index = mIndexes[number];
        if (!index.mWriter) {
            index.mWriter = std::make_unique<PipeWriter>();
        }
        // The same pipe again: what it may hold moves on to the consumer ahead of later records.
        dock.ConnectOutput(PipeReader(*index.mWriter), name, static_cast<size_t>(number));
        const uint64_t readers = dock.CountOutputReaders(name, static_cast<size_t>(number));
        // The dock handed out a new reader of its pipe: a consumer reads it now, another or the same one again.
        const bool newReader = readers != index.mReaders;
        index.mReaders = readers;
        // Its consumer went, fed here, and nothing was handed over since.
        const auto went = std::find_if(mLeaving.begin(), mLeaving.end(), [&](const Leaving& leaving) {
            return leaving.mOrigin == number && leaving.mConsumer == index.mConsumer && leaving.mFed && leaving.mHolds;
        });
        if (newReader || index.mConsumer == 0) {
            const std::optional<PipeConsumer> named = dock.GetOutputConsumer(name, static_cast<size_t>(number));
            const uint64_t consumer = ConsumerOf(named);
            if (consumer == index.mConsumer && (index.mAttached || went != mLeaving.end())) {
                // The same consumer piped again before anything was handed over: it never went.
                if (went != mLeaving.end()) {
                    mLeaving.erase(went);
                    index.mListed = true;
                }
                index.mAttached = true;
                continue;
            }
            if (index.mAttached && index.mNamed) {
                // The consumer replaced while the node did not run: the one it had went. (One the dock did not name
                // never comes back: nothing is held for it.)
                Leave(number, index);
            }
            index.mConsumer = consumer;
            index.mNamed = named.has_value();
        } else if (index.mAttached) {
            continue;
        } else if (went != mLeaving.end()) {
            // Attached again before anything was handed over: its consumer never went.
            mLeaving.erase(went);
            index.mAttached = index.mListed = true;
            continue;
        }
        index.mAttached = true;
        const bool leftHere = std::any_of(mLeaving.begin(), mLeaving.end(),
                                          [number](const Leaving& leaving) { return leaving.mOrigin == number; });
        if (!mStreamOpen && !index.mNamed && !leftHere && HoldFor(index.mConsumer, number) == mHolds.end()) {
            // Nothing to take up: it takes the next stream from its start.
            index.mListed = true;
            continue;
        }
        index.mJoinDue = true;
        index.mListed = false;
    }
    mAttachedOrder = indexes;
    UpdateDue();
    Publish();
}

void StreamOutput::Leave(uint64_t number, Index& index) {
    const uint64_t consumer = index.mConsumer;
    if (!std::exchange(index.mJoinDue, false)) {
        // What it takes still reaches its own pipe until the hold begins.
        mLeaving.push_back({consumer, number, true, true});
        return;
    }
    index.mListed = false;
    // Gone before anything was handed over to it, whether or not a pass ran meanwhile comes to the same: it keeps what
    // it was to take, held for it from now on behind what was kept (its own hold, or another's, also one that is to
    // begin for a consumer that went from this index before it came), or else a hold of its own begins.
    if (std::any_of(mIndexes.begin(), mIndexes.end(), [&](const auto& entry) {
            return entry.first != number && entry.second.mAttached && entry.second.mConsumer == consumer;
        })) {
        // Piped to another index meanwhile, it takes what is due to it there.
        return;
    }
    if (const auto own = mHolds.find(consumer); own != mHolds.end()) {
        own->second.mResumeDue = own->second.mState == Hold::KeepsEnds;
        return;
    }
    if (std::any_of(mLeaving.begin(), mLeaving.end(),
                    [consumer](const Leaving& leaving) { return leaving.mConsumer == consumer && leaving.mHolds; })) {
        return;
    }
    // One that is to begin is the latest left at this index; the consumer that went still went from where the stream
    // stands at the next hand-over.
    const auto before = std::find_if(mLeaving.rbegin(), mLeaving.rend(), [this, number](const Leaving& leaving) {
        return leaving.mHolds && leaving.mOrigin == number && !IsAttached(leaving.mConsumer);
    });
    if (before != mLeaving.rend()) {
        const Leaving went{before->mConsumer, number, before->mFed, false};
        before->mConsumer = consumer;
        before->mFed = false;
        if (went.mFed) {
            mLeaving.push_back(went);
        }
        return;
    }
    const auto held = HoldFor(consumer, number);
    if (held == mHolds.end()) {
        mLeaving.push_back({consumer, number, false, true});
        return;
    }
    auto taken = mHolds.extract(held);
    taken.key() = consumer;
    taken.mapped().mOrigin = number;
    taken.mapped().mResumeDue = taken.mapped().mState == Hold::KeepsEnds;
    mHolds.insert(std::move(taken));
}

uint64_t StreamOutput::ConsumerOf(const std::optional<PipeConsumer>& consumer) {
    if (!consumer) {
        return ++mLastConsumer;
    }
    const auto [entry, added] = mNamed.try_emplace(*consumer, 0);
    if (added) {
        entry->second = ++mLastConsumer;
    }
    return entry->second;
}

bool StreamOutput::IsAttached(uint64_t consumer) const {
    return std::any_of(mIndexes.begin(), mIndexes.end(), [consumer](const auto& entry) {
        return entry.second.mAttached && entry.second.mConsumer == consumer;
    });
}

std::map<uint64_t, StreamOutput::Held>::iterator StreamOutput::HoldFor(uint64_t consumer, uint64_t number) {
    if (const auto own = mHolds.find(consumer); own != mHolds.end()) {
        return own;
    }
    // Another's, left at this index last: what began after this consumer went, when it went before.
    const auto went = mWent.find(consumer);
    auto best = mHolds.end();
    for (auto held = mHolds.begin(); held != mHolds.end(); ++held) {
        if (held->second.mOrigin == number && !IsAttached(held->first) &&
            (went == mWent.end() || held->second.mStart >= went->second) &&
            (best == mHolds.end() || held->second.mOrder > best->second.mOrder)) {
            best = held;
        }
    }
    return best;
}

void StreamOutput::BeginHold(uint64_t consumer, uint64_t origin, const Position& now) {
    auto free = std::find_if(mHoldPipes.begin(), mHoldPipes.end(),
                             [origin](const auto& pipe) { return pipe->mFree && pipe->mOrigin == origin; });
    if (free == mHoldPipes.end()) {
        const auto further = static_cast<size_t>(std::count_if(
            mHoldPipes.begin(), mHoldPipes.end(), [origin](const auto& pipe) { return pipe->mOrigin == origin; }));
        auto pipe = std::make_unique<HoldPipe>();
        pipe->mOrigin = origin;
        pipe->mWriter = std::make_unique<PipeWriter>();
        const std::string port = HoldingPortName(mName, further);
        mDock->ConnectOutput(PipeReader(*pipe->mWriter), port, static_cast<size_t>(origin));
        pipe->mReader = mDock->GetOutputReader(port, static_cast<size_t>(origin));
        mHoldPipes.push_back(std::move(pipe));
        free = std::prev(mHoldPipes.end());
    }
    HoldPipe& pipe = **free;
    pipe.mFree = false;
    // What it takes from here on lies where the stream stands now, which the hold says first.
    if (auto from = TakeUpNow()) {
        pipe.mWriter->Push(std::move(from));
    }
    Held& held = mHolds[consumer];
    held = Held{};
    held.mOrigin = origin;
    held.mOrder = ++mLastHold;
    held.mStart = now;
    held.mPipe = &pipe;
}

void StreamOutput::Begin(const std::shared_ptr<const Data>& opening) {
    if (mHandOverDue.load(std::memory_order_acquire)) {
        HandOver();
    }
    {
        std::lock_guard lock(mMutex);
        mStreamOpen = true;
        for (auto& [consumer, held] : mHolds) {
            if (held.mState == Hold::KeepsEnds) {
                held.mMissed = true;
            }
        }
    }
    mOpening = opening;
    ++mPhase;
    mUnits = 0;
    mSkipped = false;
    Push(opening);
}

void StreamOutput::End(const std::shared_ptr<const CaptureEndData>& end) {
    if (mHandOverDue.load(std::memory_order_acquire)) {
        HandOver();
    }
    Push(end);
    std::shared_ptr<const Data> missed;
    std::lock_guard lock(mMutex);
    for (auto& [consumer, held] : mHolds) {
        if (held.mState == Hold::KeepsEnds) {
            // Kept for the consumer, which so learns where the stream ended, and whether it went out meanwhile.
            if (std::exchange(held.mMissed, false)) {
                if (missed == nullptr) {
                    auto copy = std::make_shared<CaptureEndData>(*end);
                    copy->mStreamMissed = true;
                    missed = std::move(copy);
                }
                held.mPipe->mWriter->Push(missed);
            } else {
                held.mPipe->mWriter->Push(end);
            }
        } else {
            // The stream it held is over: it leaves the list, and keeps the ends of later streams.
            held.mState = Hold::KeepsEnds;
        }
    }
    mStreamOpen = false;
    mOpening.reset();
    ++mPhase;
    mUnits = 0;
    mSkipped = false;
    Publish();
}

void StreamOutput::Skip(int64_t units) {
    if (mHandOverDue.load(std::memory_order_acquire)) {
        HandOver();
    }
    {
        std::lock_guard lock(mMutex);
        for (auto& [consumer, held] : mHolds) {
            if (held.mState == Hold::Active) {
                held.mSkipped = true;
            }
        }
    }
    mUnits += units;
    mSkipped = true;
}

void StreamOutput::TakeUpAfterSkip() {
    mSkipped = false;
    if (auto from = TakeUpNow()) {
        for (PipeWriter* writer : *mCurrent.load(std::memory_order_acquire)) {
            writer->Push(from);
        }
    }
}

uint64_t StreamOutput::HeldBytes() const {
    std::lock_guard lock(mMutex);
    uint64_t bytes = 0;
    for (const auto& pipe : mHoldPipes) {
        // What the hold's pipe took waits in the hidden port's pipe.
        bytes += pipe->mWriter->GetQueuedBytes() + pipe->mReader.GetQueuedBytes();
    }
    return bytes;
}

std::shared_ptr<const Data> StreamOutput::TakeUpNow() const {
    return mOpening != nullptr && mTakeUp ? mTakeUp(*mOpening, mUnits) : nullptr;
}

void StreamOutput::HandOver() {
    struct Due {
        PipeWriter* mWriter;
        HoldPipe* mHeld;
        bool mTakeUp;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(mMutex);
        if (!mHandOverDue.load(std::memory_order_relaxed)) {
            return;
        }
        const Position now{mPhase, mUnits};
        const std::vector<Leaving> leaving = std::exchange(mLeaving, {});
        // One held for already is held for from where it went before, and stands there.
        std::vector<uint64_t> heldBefore;
        for (const Leaving& each : leaving) {
            if (mHolds.contains(each.mConsumer)) {
                heldBefore.push_back(each.mConsumer);
            }
        }
        for (const Leaving& each : leaving) {
            if (each.mHolds && !mHolds.contains(each.mConsumer)) {
                BeginHold(each.mConsumer, each.mOrigin, now);
            }
            if (each.mFed && std::find(heldBefore.begin(), heldBefore.end(), each.mConsumer) == heldBefore.end()) {
                mWent[each.mConsumer] = now;
            }
        }
        for (auto& [consumer, held] : mHolds) {
            if (std::exchange(held.mResumeDue, false)) {
                if (auto from = TakeUpNow()) {
                    held.mPipe->mWriter->Push(std::move(from));
                }
                held.mState = Hold::Active;
                held.mMissed = false;
            }
        }
        for (auto& [number, index] : mIndexes) {
            if (!index.mAttached) {
                index.mListed = false;
            }
        }
        // Consumers held for first, so that no other takes what is held for one of them.
        for (const bool ownHolds : {true, false}) {
            for (auto& [number, index] : mIndexes) {
                if (!index.mJoinDue || mHolds.contains(index.mConsumer) != ownHolds) {
                    continue;
                }
                const auto held = HoldFor(index.mConsumer, number);
                const Position start = held != mHolds.end() ? held->second.mStart : now;
                const auto went = mWent.find(index.mConsumer);
                const Position from = went != mWent.end() ? went->second : Position{};
                if (index.mNamed && start.mPhase == now.mPhase) {
                    // Of the run going on, what was made before what it gets, less what it took of it before it went.
                    mUnitsMissed +=
                        std::max<int64_t>(start.mUnits - (from.mPhase == start.mPhase ? from.mUnits : 0), 0);
                }
                // A hold that is still active took the stream up to now, unless units went past it; anything else
                // joins a stream that runs here.
                const bool active = held != mHolds.end() && held->second.mState == Hold::Active;
                due.push_back({index.mWriter.get(), held != mHolds.end() ? held->second.mPipe : nullptr,
                               mOpening != nullptr && (!active || held->second.mSkipped)});
                if (held != mHolds.end()) {
                    mHolds.erase(held);
                }
                mWent.erase(index.mConsumer);
                index.mJoinDue = false;
                index.mListed = true;
            }
        }
        mHandOverDue.store(false, std::memory_order_release);
        Publish();
    }
    // Only this thread pushes: nothing reaches these writers ahead of what is handed over.
    for (const Due& each : due) {
        while (each.mHeld != nullptr) {
            auto record = each.mHeld->mReader.TryPop();
            if (record == nullptr) {
                break;
            }
            each.mWriter->Push(std::move(record));
        }
        if (each.mTakeUp) {
            each.mWriter->Push(TakeUpNow());
        }
    }
    std::lock_guard lock(mMutex);
    for (const Due& each : due) {
        if (each.mHeld != nullptr) {
            each.mHeld->mFree = true;
        }
    }
}

std::vector<Port> StreamOutput::GetAttachedPorts() const {
    std::lock_guard lock(mMutex);
    std::vector<Port> ports;
    ports.reserve(mAttachedOrder.size());
    for (const uint64_t number : mAttachedOrder) {
        ports.push_back(Port{mName, static_cast<size_t>(number)});
    }
    return ports;
}

bool StreamOutput::Holds() const {
    std::lock_guard lock(mMutex);
    return std::any_of(mLeaving.begin(), mLeaving.end(), [](const Leaving& leaving) { return leaving.mHolds; }) ||
           std::any_of(mHolds.begin(), mHolds.end(), [](const auto& entry) {
               return entry.second.mState == Hold::Active || entry.second.mResumeDue;
           });
}

bool StreamOutput::Feeds() const {
    std::lock_guard lock(mMutex);
    return std::any_of(mIndexes.begin(), mIndexes.end(),
                       [](const auto& entry) { return entry.second.mAttached && entry.second.mListed; });
}

void StreamOutput::NewRun() {
    ++mPhase;
    mUnits = 0;
}

int64_t StreamOutput::TakeUnitsMissed() {
    std::lock_guard lock(mMutex);
    return std::exchange(mUnitsMissed, 0);
}

void StreamOutput::ReportHeld(const std::string& node) {
    std::lock_guard lock(mMutex);
    if (mDock == nullptr) {
        return;
    }
    std::vector<const Held*> holds;
    for (const auto& [consumer, held] : mHolds) {
        holds.push_back(&held);
    }
    std::sort(holds.begin(), holds.end(),
              [](const Held* left, const Held* right) { return left->mOrder < right->mOrder; });
    for (auto& [number, index] : mIndexes) {
        // What reached its own pipe after its consumer went (also on an index still attached when its pipe went in a
        // stopped graph, which opens nothing), then what was held for the consumers that went from it.
        std::vector<std::shared_ptr<const Data>> records =
            mDock->TakeUnconsumedOutput(mName, static_cast<size_t>(number));
        for (const Held* held : holds) {
            if (held->mOrigin != number) {
                continue;
            }
            while (auto record = held->mPipe->mReader.TryPop()) {
                records.push_back(std::move(record));
            }
        }
        if (records.empty()) {
            continue;
        }
        CapturesNamed captures;
        for (const auto& record : records) {
            captures.Add(*record);
        }
        // Records of the stream that ran when the pipe went, whose records that name it went before.
        if (mOpening != nullptr) {
            captures.Add(*mOpening);
        }
        std::string ends;
        for (const uint64_t end : captures.Ends()) {
            ends += ", the end of capture " + std::to_string(end) + " among them";
        }
        TERVAN_LOG(node + " was removed holding " + std::to_string(records.size()) +
                   (records.size() == 1 ? " record" : " records") + captures.OfText() + " on \"" + mName + "\" " +
                   std::to_string(number) + " for a pipe to be added back" + ends + ": what " +
                   (records.size() == 1 ? "it holds" : "they hold") + " is not stored");
        captures.MarkEachNotWhole();
    }
}

void StreamOutput::UpdateDue() {
    const bool due = !mLeaving.empty() || std::any_of(mIndexes.begin(), mIndexes.end(), [](const auto& entry) {
        return entry.second.mJoinDue;
    }) || std::any_of(mHolds.begin(), mHolds.end(), [](const auto& entry) { return entry.second.mResumeDue; });
    mHandOverDue.store(due, std::memory_order_release);
}

void StreamOutput::Publish() {
    List list;
    for (const uint64_t number : mAttachedOrder) {
        if (mIndexes.at(number).mListed) {
            list.push_back(mIndexes.at(number).mWriter.get());
        }
    }
    for (const auto& [number, index] : mIndexes) {
        if (index.mListed && !index.mAttached) {
            // Until its hold begins, what its consumer that went is to take still reaches its own pipe.
            list.push_back(index.mWriter.get());
        }
    }
    for (const auto& [consumer, held] : mHolds) {
        if (held.mState == Hold::Active) {
            list.push_back(held.mPipe->mWriter.get());
        }
    }
    if (list == *mCurrent.load(std::memory_order_relaxed)) {
        return;
    }
    // A list published before is published again: a pipe moved back and forth adds none.
    const auto kept = std::find_if(mLists.begin(), mLists.end(), [&](const auto& earlier) { return *earlier == list; });
    if (kept == mLists.end()) {
        mLists.push_back(std::make_unique<const List>(std::move(list)));
        mCurrent.store(mLists.back().get(), std::memory_order_release);
    } else {
        mCurrent.store(kept->get(), std::memory_order_release);
    }
}

} // namespace Tervan::Graph
