#include "graph/engine/OutputPortWriters.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

namespace {

// The dock port that keeps what an index holds: not one of the node's ports, so no pipe of the graph reaches it.
std::string HoldingPortName(const std::string& name) {
    return name + "#held";
}

} // namespace

OutputPortWriters::OutputPortWriters() {
    mLists.push_back(std::make_unique<const List>());
    mCurrent.store(mLists.back().get(), std::memory_order_release);
}

OutputPortWriters::~OutputPortWriters() = default;

std::vector<Port> OutputPortWriters::Open(InternalPipeDock& dock,
                                          const std::string& name,
                                          const std::vector<uint64_t>& indexes,
                                          bool hold) {
    std::lock_guard lock(mMutex);
    mDock = &dock;
    std::vector<Port> attached;
    attached.reserve(indexes.size());
    for (const uint64_t index : indexes) {
        const Port port{name, static_cast<size_t>(index)};
        std::unique_ptr<PipeWriter>& writer = mWriters[port];
        if (!writer) {
            writer = std::make_unique<PipeWriter>();
        }
        // The same pipe again: what it may hold moves on to the consumer ahead of later records.
        dock.ConnectOutput(PipeReader(*writer), port.name, port.index);
        const uint64_t readers = dock.CountOutputReaders(port.name, port.index);
        uint64_t& seen = mReaders[port];
        if (hold && seen != readers && InStream(port) && !Holds(port)) {
            // Attached at the last start too, or held by it with nothing pushed since (no pass began the hold), to
            // another consumer: the stream stands where the last consumer left it.
            mRestarts.insert(port);
        }
        seen = readers;
        attached.push_back(port);
    }
    std::vector<Port> waiting;
    if (hold) {
        for (const Port& port : mAttached) {
            if (std::find(attached.begin(), attached.end(), port) == attached.end() && mHeld.insert(port).second) {
                mHoldsToBegin.insert(port);
            }
        }
    }
    if (hold && mInStream) {
        for (const Port& port : attached) {
            if (!InStream(port) && mWaiting.insert(port).second) {
                waiting.push_back(port);
            }
        }
    }
    for (const Port& port : attached) {
        mHeld.erase(port);
        mHoldsToBegin.erase(port);
        if (Holds(port)) {
            // What it held goes to the pipe attached there, ahead of anything else.
            mResumes.insert(port);
        }
    }
    std::erase_if(mWaiting, [&](const Port& port) {
        return std::find(attached.begin(), attached.end(), port) == attached.end();
    });
    std::erase_if(mResumes, [&](const Port& port) {
        return std::find(attached.begin(), attached.end(), port) == attached.end();
    });
    std::erase_if(mRestarts, [&](const Port& port) {
        return std::find(attached.begin(), attached.end(), port) == attached.end();
    });
    mAttached = std::move(attached);
    mHoldsDue.store(!mHoldsToBegin.empty() || !mResumes.empty() || !mRestarts.empty(), std::memory_order_release);
    Publish();
    return waiting;
}

void OutputPortWriters::BeginStream() {
    std::lock_guard lock(mMutex);
    mInStream = true;
    if (!mWaiting.empty()) {
        mWaiting.clear();
        Publish();
    }
}

void OutputPortWriters::EndStream() {
    std::lock_guard lock(mMutex);
    mInStream = false;
    if (!mHeld.empty()) {
        mHeld.clear();
        mHoldsToBegin.clear();
        mHoldsDue.store(!mResumes.empty() || !mRestarts.empty(), std::memory_order_release);
        Publish();
    }
}

void OutputPortWriters::PushEnd(const std::shared_ptr<const Data>& end, const std::shared_ptr<const Data>& kept) {
    Push(end);
    std::vector<PipeWriter*> waiting;
    std::vector<PipeWriter*> keeping;
    {
        std::lock_guard lock(mMutex);
        for (const Port& port : mWaiting) {
            waiting.push_back(mWriters.at(port).get());
        }
        for (const auto& [port, holding] : mHoldings) {
            if (holding.mActive && !InStream(port)) {
                // Its hold ended and no pipe came back: the pipe that comes gets the end, behind what it held.
                keeping.push_back(holding.mWriter.get());
            }
        }
    }
    // Pushed outside the mutex, as every push. A start running meanwhile may release one of these indexes: the end
    // then lies in its pipe as anything else pushed to it would.
    for (PipeWriter* writer : waiting) {
        writer->Push(end);
    }
    for (PipeWriter* writer : keeping) {
        writer->Push(kept != nullptr ? kept : end);
    }
    EndStream();
}

void OutputPortWriters::SettleHolds(const std::function<std::shared_ptr<const Data>()>& continuation) {
    if (!mHoldsDue.load(std::memory_order_acquire)) {
        return;
    }
    struct Resumed {
        PipeWriter* mWriter;
        std::shared_ptr<const Data> mContinuation;
        PipeReader* mHeld;
    };
    std::vector<Resumed> resumed;
    {
        std::lock_guard lock(mMutex);
        for (const Port& port : mHoldsToBegin) {
            Holding& holding = mHoldings[port];
            if (!holding.mWriter) {
                holding.mWriter = std::make_unique<PipeWriter>();
                mDock->ConnectOutput(PipeReader(*holding.mWriter), HoldingPortName(port.name), port.index);
                holding.mReader = mDock->GetOutputReader(HoldingPortName(port.name), port.index);
            }
            if (!holding.mActive && !holding.mReader.HasData()) {
                // Holding begins afresh: what it takes from here on lies where the stream stands now. One that still
                // holds (its pipe went again before it could hand over) keeps where its held records begin.
                holding.mContinuation = continuation();
            }
            holding.mActive = true;
        }
        mHoldsToBegin.clear();
        if (!mRestarts.empty()) {
            // The node did not run since the consumer went: the stream stands where it stood then.
            const std::shared_ptr<const Data> now = continuation();
            for (const Port& port : mRestarts) {
                resumed.push_back({mWriters.at(port).get(), now, nullptr});
            }
            mRestarts.clear();
        }
        for (const Port& port : mResumes) {
            Holding& holding = mHoldings.at(port);
            resumed.push_back(
                {mWriters.at(port).get(), std::exchange(holding.mContinuation, nullptr), &holding.mReader});
            holding.mActive = false;
        }
        mResumes.clear();
        mHoldsDue.store(false, std::memory_order_release);
        Publish();
    }
    // Only this thread pushes: nothing reaches these writers before what they held.
    for (Resumed& each : resumed) {
        if (each.mContinuation) {
            each.mWriter->Push(each.mContinuation);
        }
        while (each.mHeld != nullptr) {
            auto record = each.mHeld->TryPop();
            if (record == nullptr) {
                break;
            }
            each.mWriter->Push(std::move(record));
        }
    }
}

bool OutputPortWriters::InStream(const Port& port) const {
    return mHeld.contains(port) || std::find(mAttached.begin(), mAttached.end(), port) != mAttached.end();
}

bool OutputPortWriters::Holds(const Port& port) const {
    const auto holding = mHoldings.find(port);
    return holding != mHoldings.end() && (holding->second.mActive || holding->second.mReader.HasData());
}

PipeWriter* OutputPortWriters::ListWriter(const Port& port) const {
    const auto holding = mHoldings.find(port);
    if (holding != mHoldings.end() && holding->second.mActive) {
        return holding->second.mWriter.get();
    }
    return mWriters.at(port).get();
}

void OutputPortWriters::Publish() {
    List list;
    list.reserve(mAttached.size() + mHeld.size());
    for (const Port& port : mAttached) {
        if (!mWaiting.contains(port)) {
            list.push_back(ListWriter(port));
        }
    }
    for (const Port& port : mHeld) {
        list.push_back(ListWriter(port));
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

void OutputPortWriters::Push(const std::shared_ptr<const Data>& record) const {
    for (PipeWriter* writer : *mCurrent.load(std::memory_order_acquire)) {
        writer->Push(record);
    }
}

size_t OutputPortWriters::GetCount() const {
    return mCurrent.load(std::memory_order_acquire)->size();
}

std::vector<Port> OutputPortWriters::GetAttachedPorts() const {
    std::lock_guard lock(mMutex);
    return mAttached;
}

PipeWriter* OutputPortWriters::GetWriter(const Port& port) const {
    std::lock_guard lock(mMutex);
    const auto found = mWriters.find(port);
    return found != mWriters.end() ? found->second.get() : nullptr;
}

std::vector<std::pair<Port, std::vector<std::shared_ptr<const Data>>>> OutputPortWriters::TakeHeld() {
    std::lock_guard lock(mMutex);
    std::vector<std::pair<Port, std::vector<std::shared_ptr<const Data>>>> held;
    if (mDock == nullptr) {
        return held;
    }
    for (const auto& [port, writer] : mWriters) {
        // What reached its own pipe after its consumer went (also on a port still attached when the pipe went in a
        // stopped graph, which opens no writers), then what it held.
        std::vector<std::shared_ptr<const Data>> records = mDock->TakeUnconsumedOutput(port.name, port.index);
        if (const auto holding = mHoldings.find(port); holding != mHoldings.end()) {
            while (auto record = holding->second.mReader.TryPop()) {
                records.push_back(std::move(record));
            }
        }
        if (!records.empty()) {
            held.emplace_back(port, std::move(records));
        }
    }
    return held;
}

} // namespace Tervan::Graph
