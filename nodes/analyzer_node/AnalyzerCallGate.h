#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Tervan::Graph {

// The calls the host makes into one analyzer from its own threads, the analysis loop aside. The simulation steps and
// the text functions read the analyzer's settings and may run side by side (shared calls); a settings change writes
// them and runs alone (an exclusive call). Entering waits for the calls that exclude it, at most until a deadline, so
// that a request's thread is held up by a plug-in that does not return for a bounded time only. An exclusive call that
// waits goes first: no shared call enters meanwhile.
class AnalyzerCallGate {
public:
    using Clock = std::chrono::steady_clock;

    // One call entered, left when this is destroyed; empty when entering failed.
    class Call {
    public:
        Call() = default;
        Call(Call&& other) noexcept;
        Call& operator=(Call&& other) noexcept;
        ~Call();

        explicit operator bool() const { return mGate != nullptr; }

    private:
        friend class AnalyzerCallGate;
        Call(AnalyzerCallGate& gate, const char* function, bool exclusive)
            : mGate(&gate), mFunction(function), mExclusive(exclusive) {}

        AnalyzerCallGate* mGate = nullptr;
        const char* mFunction = nullptr;
        bool mExclusive = false;
    };

    AnalyzerCallGate() = default;
    AnalyzerCallGate(const AnalyzerCallGate&) = delete;
    AnalyzerCallGate& operator=(const AnalyzerCallGate&) = delete;

    // `function` names the plug-in function called (a literal), for the lines about a call that does not return.
    // A shared call waits while an exclusive one runs or waits; an exclusive one while any call runs. Empty when the
    // deadline passed first.
    Call EnterShared(const char* function, Clock::time_point deadline = Clock::time_point::max());
    Call EnterExclusive(const char* function, Clock::time_point deadline);

    // Waits until no call runs, at most until `deadline`: true when none does.
    bool WaitUntilIdle(Clock::time_point deadline);
    // The function of the earliest call entered that still runs, or null.
    const char* Running() const;

private:
    void Leave(const char* function, bool exclusive);
    // Waits on mChanged until `done` holds or the deadline passes; returns `done()`.
    template <typename Predicate>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done);

    // Guards the members below; a leaf.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    // The functions of the calls that run, in the order they entered.
    std::vector<const char*> mRunning;
    bool mExclusive = false;
    int mExclusiveWaiting = 0;
};

} // namespace Tervan::Graph
