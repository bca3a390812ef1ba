#include "graph/engine/OutputPortWriters.h"

#include "graph/engine/PipeReader.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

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
        attached.push_back(port);
    }
    std::vector<Port> waiting;
    if (hold) {
        for (const Port& port : mAttached) {
            if (std::find(attached.begin(), attached.end(), port) == attached.end()) {
                mHeld.insert(port);
            }
        }
    }
    if (hold && mInStream) {
        for (const Port& port : attached) {
            const bool inStream = mHeld.contains(port) ||
                                  std::find(mAttached.begin(), mAttached.end(), port) != mAttached.end();
            if (!inStream && mWaiting.insert(port).second) {
                waiting.push_back(port);
            }
        }
    }
    for (const Port& port : attached) {
        mHeld.erase(port);
    }
    std::erase_if(mWaiting, [&](const Port& port) {
        return std::find(attached.begin(), attached.end(), port) == attached.end();
    });
    mAttached = std::move(attached);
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
        Publish();
    }
}

void OutputPortWriters::PushEnd(const std::shared_ptr<const Data>& end) {
    Push(end);
    std::vector<PipeWriter*> waiting;
    {
        std::lock_guard lock(mMutex);
        for (const Port& port : mWaiting) {
            waiting.push_back(mWriters.at(port).get());
        }
    }
    // Pushed outside the mutex, as every push. A start running meanwhile may release one of these indexes: the end
    // then lies in its pipe as anything else pushed to it would.
    for (PipeWriter* writer : waiting) {
        writer->Push(end);
    }
    EndStream();
}

void OutputPortWriters::Publish() {
    List list;
    list.reserve(mAttached.size() + mHeld.size());
    for (const Port& port : mAttached) {
        if (!mWaiting.contains(port)) {
            list.push_back(mWriters.at(port).get());
        }
    }
    for (const Port& port : mHeld) {
        list.push_back(mWriters.at(port).get());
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

std::vector<Port> OutputPortWriters::GetUnattachedPorts() const {
    std::lock_guard lock(mMutex);
    std::vector<Port> ports;
    for (const auto& [port, writer] : mWriters) {
        if (std::find(mAttached.begin(), mAttached.end(), port) == mAttached.end()) {
            ports.push_back(port);
        }
    }
    return ports;
}

PipeWriter* OutputPortWriters::GetWriter(const Port& port) const {
    std::lock_guard lock(mMutex);
    const auto found = mWriters.find(port);
    return found != mWriters.end() ? found->second.get() : nullptr;
}

} // namespace Tervan::Graph
