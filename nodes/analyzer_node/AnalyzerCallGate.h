#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Tervan::Graph {

// The calls the host makes into one analyzer from its own threads, the analysis loop aside. The simulation steps and
// the text functions read the analyzer's settings and may run side by side (shared entries); a settings change writes
// them and runs alone (an exclusive entry). Entering waits for the entries that exclude it, at most until a deadline,
// so that a request's thread is held up by a plug-in that does not return for a bounded time only. An exclusive entry
// that waits goes first: no shared entry enters meanwhile. A shared entry may make several calls that must see one
// setting (the five texts of a frame row): a settings change comes before or after all of them.
class AnalyzerCallGate {
public:
    using Clock = std::chrono::steady_clock;

    // One entry, left when this is destroyed; empty when entering failed.
    class Call {
    public:
        Call() = default;
        Call(Call&& other) noexcept;
        Call& operator=(Call&& other) noexcept;
        ~Call();

        explicit operator bool() const { return mGate != nullptr; }

        // Makes one of the entry's calls into the plug-in: runs `call`, which the gate shows in flight meanwhile.
        void Make(const std::function<void()>& call);

    private:
        friend class AnalyzerCallGate;
        Call(AnalyzerCallGate& gate, uint64_t id, bool exclusive) : mGate(&gate), mId(id), mExclusive(exclusive) {}

        AnalyzerCallGate* mGate = nullptr;
        uint64_t mId = 0;
        bool mExclusive = false;
    };

    // What kept an exclusive entry out until its deadline: a shared entry that still ran then.
    struct Holdup {
        // The plug-in function its calls call; null when none ran any more.
        const char* mFunction = nullptr;
        // Whether its call in flight at the deadline had not returned for the whole wait: it was in flight when the
        // wait began, or it was the entry's next call then.
        bool mCallRanTheWait = false;
        // Its calls returned, of those it makes.
        int mMade = 0;
        int mCalls = 1;
    };

    AnalyzerCallGate() = default;
    AnalyzerCallGate(const AnalyzerCallGate&) = delete;
    AnalyzerCallGate& operator=(const AnalyzerCallGate&) = delete;

    // `function` names the plug-in function called (a literal), for the lines about a call that does not return; a
    // shared entry makes `calls` calls of it. A shared entry waits while an exclusive one runs or waits; an exclusive
    // one while any entry runs. Empty when the deadline passed first; an exclusive entry then tells what kept it out in
    // `holdup`, when given.
    Call EnterShared(const char* function, int calls = 1, Clock::time_point deadline = Clock::time_point::max());
    Call EnterExclusive(const char* function, Clock::time_point deadline, Holdup* holdup = nullptr);

    // Waits until no entry runs, at most until `deadline`: true when none does.
    bool WaitUntilIdle(Clock::time_point deadline);
    // The function of the earliest entry that still runs, or null.
    const char* Running() const;

private:
    struct Entry {
        uint64_t mId = 0;
        const char* mFunction = nullptr;
        int mCalls = 1;
        // Its calls returned, and begun (the one in flight among them).
        int mMade = 0;
        uint64_t mBegun = 0;
        bool mInFlight = false;
    };

    void Leave(uint64_t id, bool exclusive);
    // Marks a call of entry `id` begun (`begun`), or returned.
    void Mark(uint64_t id, bool begun);
    std::vector<Entry>::iterator Find(uint64_t id);
    // Waits on mChanged until `done` holds or the deadline passes; returns `done()`.
    template <typename Predicate>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done);

    // Guards the members below; a leaf.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    // The entries that run, in the order they entered.
    std::vector<Entry> mRunning;
    uint64_t mNextId = 0;
    bool mExclusive = false;
    int mExclusiveWaiting = 0;
};

} // namespace Tervan::Graph
