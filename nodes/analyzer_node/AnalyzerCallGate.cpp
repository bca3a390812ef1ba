#include "analyzer_node/AnalyzerCallGate.h"

#include <algorithm>
#include <utility>

namespace Tervan::Graph {

AnalyzerCallGate::Call::Call(Call&& other) noexcept
    : mGate(std::exchange(other.mGate, nullptr)), mFunction(other.mFunction), mExclusive(other.mExclusive) {}

AnalyzerCallGate::Call& AnalyzerCallGate::Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        Call left(std::move(*this));
        mGate = std::exchange(other.mGate, nullptr);
        mFunction = other.mFunction;
        mExclusive = other.mExclusive;
    }
    return *this;
}

AnalyzerCallGate::Call::~Call() {
    if (mGate != nullptr) {
        mGate->Leave(mFunction, mExclusive);
    }
}

template <typename Predicate>
bool AnalyzerCallGate::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done) {
    if (deadline == Clock::time_point::max()) {
        mChanged.wait(lock, done);
        return true;
    }
    return mChanged.wait_until(lock, deadline, done);
}

AnalyzerCallGate::Call AnalyzerCallGate::EnterShared(const char* function, Clock::time_point deadline) {
    std::unique_lock lock(mMutex);
    if (!WaitUntil(lock, deadline, [this] { return !mExclusive && mExclusiveWaiting == 0; })) {
        return Call();
    }
    mRunning.push_back(function);
    return Call(*this, function, false);
}

AnalyzerCallGate::Call AnalyzerCallGate::EnterExclusive(const char* function, Clock::time_point deadline) {
    std::unique_lock lock(mMutex);
    ++mExclusiveWaiting;
    const bool entered = WaitUntil(lock, deadline, [this] { return mRunning.empty(); });
    --mExclusiveWaiting;
    if (!entered) {
        // Shared calls held back by this one go on.
        mChanged.notify_all();
        return Call();
    }
    mExclusive = true;
    mRunning.push_back(function);
    return Call(*this, function, true);
}

void AnalyzerCallGate::Leave(const char* function, bool exclusive) {
    std::lock_guard lock(mMutex);
    mRunning.erase(std::find(mRunning.begin(), mRunning.end(), function));
    if (exclusive) {
        mExclusive = false;
    }
    mChanged.notify_all();
}

bool AnalyzerCallGate::WaitUntilIdle(Clock::time_point deadline) {
    std::unique_lock lock(mMutex);
    return WaitUntil(lock, deadline, [this] { return mRunning.empty(); });
}

const char* AnalyzerCallGate::Running() const {
    std::lock_guard lock(mMutex);
    return mRunning.empty() ? nullptr : mRunning.front();
}

} // namespace Tervan::Graph
