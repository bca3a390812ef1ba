#include "graph/engine/StreamOutput.h"

#include "graph/records/CapturesNamed.h"
#include "graph/records/SamplingConfigurationData.h"
#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

namespace {

// The dock port that keeps what an index holds: not one of the node's ports, so no pipe of the graph reaches it.
std::string HoldingPortName(const std::string& name) {
    return name + "#held";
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
            // Its pipe went: it holds, from the next push on, what it takes (the stream that runs, or the next one).
            index.mAttached = false;
            index.mJoinDue = false;
            if (index.mHold == Hold::None || index.mHold == Hold::KeepsEnds) {
                // (One that kept ends, attached and removed again before anything was handed over, holds from now on
                // behind what it kept.)
                index.mHold = Hold::Due;
            }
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
        // The dock handed out a new reader of its pipe: another consumer reads it now.
        const bool newConsumer = readers != index.mReaders;
        index.mReaders = readers;
        if (index.mAttached && !newConsumer) {
            continue;
        }
        index.mAttached = true;
        if (index.mHold == Hold::Due) {
            // Attached again before it began to hold: the consumer it had stands in the stream where it did. What it
            // kept before (ends of streams it missed) is still to be handed over.
            const bool kept = index.mHoldWriter && index.mHoldReader.HasData();
            index.mHold = kept ? Hold::KeepsEnds : Hold::None;
            if (!newConsumer && !kept) {
                continue;
            }
        }
        if (!mStreamOpen && index.mHold == Hold::None) {
            // Nothing to take up: it takes the next stream from its start.
            index.mListed = true;
            continue;
        }
        index.mJoinDue = true;
        index.mListed = index.mHold == Hold::Active;
    }
    mAttachedOrder = indexes;
    UpdateDue();
    Publish();
}

void StreamOutput::Begin(const std::shared_ptr<const Data>& opening) {
    if (mHandOverDue.load(std::memory_order_acquire)) {
        HandOver();
    }
    {
        std::lock_guard lock(mMutex);
        mStreamOpen = true;
        for (auto& [number, index] : mIndexes) {
            if (index.mHold == Hold::KeepsEnds) {
                index.mMissed = true;
            }
        }
    }
    mOpening = opening;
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
    for (auto& [number, index] : mIndexes) {
        if (index.mHold == Hold::KeepsEnds) {
            // Kept for the pipe added back, which so learns where the stream ended, and whether it went out meanwhile.
            if (std::exchange(index.mMissed, false)) {
                if (missed == nullptr) {
                    auto copy = std::make_shared<CaptureEndData>(*end);
                    copy->mStreamMissed = true;
                    missed = std::move(copy);
                }
                index.mHoldWriter->Push(missed);
            } else {
                index.mHoldWriter->Push(end);
            }
        } else if (index.mHold == Hold::Active) {
            // The stream it held is over: it leaves the list, and keeps the ends of later streams.
            index.mHold = Hold::KeepsEnds;
            index.mListed = false;
        }
    }
    mStreamOpen = false;
    mOpening.reset();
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
        for (auto& [number, index] : mIndexes) {
            if (index.mHold == Hold::Active) {
                index.mSkipped = true;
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
    for (const auto& [number, index] : mIndexes) {
        if (index.mHoldWriter) {
            // What the hold's pipe took waits in the hidden port's pipe.
            bytes += index.mHoldWriter->GetQueuedBytes() + index.mHoldReader.GetQueuedBytes();
        }
    }
    return bytes;
}

std::shared_ptr<const Data> StreamOutput::TakeUpNow() const {
    return mOpening != nullptr && mTakeUp ? mTakeUp(*mOpening, mUnits) : nullptr;
}

void StreamOutput::HandOver() {
    struct Due {
        PipeWriter* mWriter;
        PipeReader* mHeld;
        bool mTakeUp;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(mMutex);
        if (!mHandOverDue.load(std::memory_order_relaxed)) {
            return;
        }
        for (auto& [number, index] : mIndexes) {
            if (index.mHold == Hold::Due) {
                if (!index.mHoldWriter) {
                    index.mHoldWriter = std::make_unique<PipeWriter>();
                    mDock->ConnectOutput(PipeReader(*index.mHoldWriter), HoldingPortName(mName),
                                         static_cast<size_t>(number));
                    index.mHoldReader = mDock->GetOutputReader(HoldingPortName(mName), static_cast<size_t>(number));
                }
                // What it takes from here on lies where the stream stands now, which the hold says first.
                if (auto from = TakeUpNow()) {
                    index.mHoldWriter->Push(std::move(from));
                }
                index.mHold = Hold::Active;
                index.mMissed = false;
                index.mListed = true;
            }
            if (!index.mJoinDue) {
                continue;
            }
            const bool held = index.mHold == Hold::Active || index.mHold == Hold::KeepsEnds;
            // A hold that is still active took the stream up to now, unless units went past it; anything else joins
            // a stream that runs here.
            due.push_back({index.mWriter.get(), held ? &index.mHoldReader : nullptr,
                           mOpening != nullptr && (index.mHold != Hold::Active || index.mSkipped)});
            index.mHold = Hold::None;
            index.mMissed = false;
            index.mSkipped = false;
            index.mJoinDue = false;
            index.mListed = true;
        }
        mHandOverDue.store(false, std::memory_order_release);
        Publish();
    }
    // Only this thread pushes: nothing reaches these writers ahead of what is handed over.
    for (const Due& each : due) {
        while (each.mHeld != nullptr) {
            auto record = each.mHeld->TryPop();
            if (record == nullptr) {
                break;
            }
            each.mWriter->Push(std::move(record));
        }
        if (each.mTakeUp) {
            each.mWriter->Push(TakeUpNow());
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
    return std::any_of(mIndexes.begin(), mIndexes.end(), [](const auto& entry) {
        return entry.second.mHold == Hold::Due || entry.second.mHold == Hold::Active;
    });
}

void StreamOutput::ReportHeld(const std::string& node) {
    std::lock_guard lock(mMutex);
    if (mDock == nullptr) {
        return;
    }
    for (auto& [number, index] : mIndexes) {
        // What reached its own pipe after its consumer went (also on an index still attached when its pipe went in a
        // stopped graph, which opens nothing), then what it held.
        std::vector<std::shared_ptr<const Data>> records =
            mDock->TakeUnconsumedOutput(mName, static_cast<size_t>(number));
        while (index.mHoldWriter) {
            auto record = index.mHoldReader.TryPop();
            if (record == nullptr) {
                break;
            }
            records.push_back(std::move(record));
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
    const bool due = std::any_of(mIndexes.begin(), mIndexes.end(), [](const auto& entry) {
        return entry.second.mJoinDue || entry.second.mHold == Hold::Due;
    });
    mHandOverDue.store(due, std::memory_order_release);
}

void StreamOutput::Publish() {
    List list;
    for (const uint64_t number : mAttachedOrder) {
        const Index& index = mIndexes.at(number);
        if (index.mListed && index.mHold != Hold::Active) {
            list.push_back(index.mWriter.get());
        }
    }
    for (const auto& [number, index] : mIndexes) {
        if (index.mListed && index.mHold == Hold::Active) {
            list.push_back(index.mHoldWriter.get());
        } else if (index.mHold == Hold::Due && index.mListed) {
            // Until its hold begins, what it takes still reaches its own pipe.
            list.push_back(index.mWriter.get());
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
