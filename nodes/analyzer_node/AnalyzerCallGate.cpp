/*
 * Keeps a list of running entries under one mutex and admits shared or exclusive ones according to
 * it. Each Call stands for one list entry, found by its id: Make marks its calls begun and
 * returned, and its destructor removes it and wakes the waiters. Those marks let an exclusive
 * entry that times out tell which call kept it out.
 */
#include "analyzer_node/AnalyzerCallGate.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

AnalyzerCallGate::Call::Call(Call&& other) noexcept
    : mGate(std::exchange(other.mGate, nullptr)), mId(other.mId), mExclusive(other.mExclusive) {}

AnalyzerCallGate::Call& AnalyzerCallGate::Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        // The old entry moves into a temporary and is left at the end of this block; just
        // overwriting the members would keep it in the gate for good.
        Call left(std::move(*this));
        mGate = std::exchange(other.mGate, nullptr);
        mId = other.mId;
        mExclusive = other.mExclusive;
    }
    return *this;
}

AnalyzerCallGate::Call::~Call() {
    if (mGate != nullptr) {
        mGate->Leave(mId, mExclusive);
    }
}

void AnalyzerCallGate::Call::Make(const std::function<void()>& call) {
    // The destructor marks the return even when the call throws, so the entry never stays in
    // flight by mistake. Make needs a Call that was entered, since mGate is used unchecked.
    struct Returned {
        ~Returned() { gate.Mark(id, false); }
        AnalyzerCallGate& gate;
        uint64_t id;
    };
    mGate->Mark(mId, true);
    const Returned returned{*mGate, mId};
    call();
}

template <typename Predicate>
bool AnalyzerCallGate::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done) {
    // Some standard libraries convert a deadline to another clock, where the maximum could
    // overflow and end the wait at once; an unlimited wait therefore takes the plain form.
    if (deadline == Clock::time_point::max()) {
        mChanged.wait(lock, done);
        return true;
    }
    return mChanged.wait_until(lock, deadline, done);
}

AnalyzerCallGate::Call AnalyzerCallGate::EnterShared(const char* function, int calls, Clock::time_point deadline) {
    std::unique_lock lock(mMutex);
    if (!WaitUntil(lock, deadline, [this] { return !mExclusive && mExclusiveWaiting == 0; })) {
        return Call();
    }
    const uint64_t id = ++mNextId;
    mRunning.push_back(Entry{id, function, calls});
    return Call(*this, id, false);
}

AnalyzerCallGate::Call AnalyzerCallGate::EnterExclusive(const char* function,
                                                        Clock::time_point deadline,
                                                        Holdup* holdup) {
    std::unique_lock lock(mMutex);
    // As the entries stood when the wait began: no shared entry enters while it waits.
    const std::vector<Entry> atStart = mRunning;
    // A count and not a flag, since several exclusive entries may wait together; shared entries
    // stay out until it is back to 0.
    ++mExclusiveWaiting;
    const bool entered = WaitUntil(lock, deadline, [this] { return mRunning.empty(); });
    --mExclusiveWaiting;
    if (!entered) {
        // Shared entries held back by this one go on.
        mChanged.notify_all();
        if (holdup != nullptr) {
            *holdup = Holdup();
            // Compares the calls begun at both ends of the wait. If 2 were begun with one in
            // flight, the count must still be 2; if 2 were begun with none in flight, it must be
            // 3. A higher count means a later call, which did not last the whole wait.
            const auto ranTheWait = [&atStart](const Entry& entry) {
                const auto then = std::find_if(atStart.begin(), atStart.end(),
                                               [&entry](const Entry& start) { return start.mId == entry.mId; });
                return entry.mInFlight && then != atStart.end() &&
                       entry.mBegun == then->mBegun + (then->mInFlight ? 0 : 1);
            };
            // The entry whose call has not returned for the whole wait, if any; else the earliest.
            const auto named = std::find_if(mRunning.begin(), mRunning.end(), ranTheWait);
            const auto held = named != mRunning.end() ? named : mRunning.begin();
            if (held != mRunning.end()) {
                *holdup = Holdup{held->mFunction, named != mRunning.end(), held->mMade, held->mCalls};
            }
        }
        return Call();
    }
    mExclusive = true;
    const uint64_t id = ++mNextId;
    mRunning.push_back(Entry{id, function, 1});
    return Call(*this, id, true);
}

// Callers look up by id because inserting into or erasing from the vector can move the entries.
std::vector<AnalyzerCallGate::Entry>::iterator AnalyzerCallGate::Find(uint64_t id) {
    return std::find_if(mRunning.begin(), mRunning.end(), [id](const Entry& entry) { return entry.mId == id; });
}

void AnalyzerCallGate::Mark(uint64_t id, bool begun) {
    std::lock_guard lock(mMutex);
    const auto entry = Find(id);
    if (entry == mRunning.end()) {
        return;
    }
    entry->mInFlight = begun;
    if (begun) {
        ++entry->mBegun;
    } else {
        ++entry->mMade;
    }
}

void AnalyzerCallGate::Leave(uint64_t id, bool exclusive) {
    std::lock_guard lock(mMutex);
    if (const auto entry = Find(id); entry != mRunning.end()) {
        mRunning.erase(entry);
    }
    if (exclusive) {
        mExclusive = false;
    }
    // Shared, exclusive and idle waiters use one condition variable with different predicates;
    // waking just one could pick a waiter that still cannot go on.
    mChanged.notify_all();
}

bool AnalyzerCallGate::WaitUntilIdle(Clock::time_point deadline) {
    std::unique_lock lock(mMutex);
    return WaitUntil(lock, deadline, [this] { return mRunning.empty(); });
}

const char* AnalyzerCallGate::Running() const {
    std::lock_guard lock(mMutex);
    return mRunning.empty() ? nullptr : mRunning.front().mFunction;
}

} // namespace Tervan::Graph
