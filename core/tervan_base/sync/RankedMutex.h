#pragma once

#include "tervan_base/sync/LockRank.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// Debug and sanitizer builds check the lock order; elsewhere a RankedMutex is a plain std::mutex.
#if !defined(NDEBUG) || defined(VELOCORE_SANITIZED)
#define VELOCORE_LOCK_RANK_CHECKS 1
#else
#define VELOCORE_LOCK_RANK_CHECKS 0
#endif

namespace Tervan {

// Whether a lock may be taken while a lock of the same rank is held. Only for locks whose order among themselves
// follows something the ranks cannot express (see LockRank::kForwarding).
enum class SameRankNesting : bool { Refused, Allowed };

// A std::mutex with a place in the lock order. With the checks on, each thread keeps the ranked locks it holds, and
// taking one whose rank is not above every rank held (or equal to the highest, where the lock allows that) ends the
// process with an assertion naming both locks, as does taking a lock the thread already holds. So an order that could
// deadlock fails the first test that takes it, whether or not the deadlock happens. Without the checks it costs what a
// std::mutex costs.
//
// Meets Lockable, so std::lock_guard and std::unique_lock work as with a std::mutex. A condition variable waits through
// Wait, WaitFor and WaitUntil, which keep the lock counted as held during the wait.
class RankedMutex {
public:
    explicit RankedMutex(LockRank rank, SameRankNesting nesting = SameRankNesting::Refused) noexcept
#if VELOCORE_LOCK_RANK_CHECKS
        : mRank(rank),
          mNesting(nesting)
#endif
    {
        static_cast<void>(rank);
        static_cast<void>(nesting);
    }
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        CheckOrder();
        mMutex.lock();
        NoteLocked();
    }
    // A try cannot deadlock, so it is not checked; a lock it takes counts as held.
    bool try_lock() {
        if (!mMutex.try_lock()) {
            return false;
        }
        NoteLocked();
        return true;
    }
    void unlock() {
        NoteUnlocked();
        mMutex.unlock();
    }

    template <typename Predicate>
    static void Wait(std::condition_variable& condition, std::unique_lock<RankedMutex>& lock, Predicate predicate) {
        Adopted native(lock);
        condition.wait(native.mLock, std::move(predicate));
    }
    static void Wait(std::condition_variable& condition, std::unique_lock<RankedMutex>& lock) {
        Adopted native(lock);
        condition.wait(native.mLock);
    }
    template <typename Rep, typename Period>
    static std::cv_status WaitFor(std::condition_variable& condition,
                                  std::unique_lock<RankedMutex>& lock,
                                  const std::chrono::duration<Rep, Period>& duration) {
        Adopted native(lock);
        return condition.wait_for(native.mLock, duration);
    }
    template <typename Clock, typename Duration>
    static std::cv_status WaitUntil(std::condition_variable& condition,
                                    std::unique_lock<RankedMutex>& lock,
                                    const std::chrono::time_point<Clock, Duration>& time) {
        Adopted native(lock);
        return condition.wait_until(native.mLock, time);
    }

private:
    // The inner mutex of a held lock, for the duration of a wait; handed back still locked.
    struct Adopted {
        explicit Adopted(std::unique_lock<RankedMutex>& lock) : mLock(lock.mutex()->mMutex, std::adopt_lock) {}
        ~Adopted() { mLock.release(); }
        Adopted(const Adopted&) = delete;
        Adopted& operator=(const Adopted&) = delete;
        std::unique_lock<std::mutex> mLock;
    };

#if VELOCORE_LOCK_RANK_CHECKS
    void CheckOrder() const;
    void NoteLocked() const;
    void NoteUnlocked() const;

    const LockRank mRank;
    const SameRankNesting mNesting;
#else
    void CheckOrder() const noexcept {}
    void NoteLocked() const noexcept {}
    void NoteUnlocked() const noexcept {}
#endif
    std::mutex mMutex;
};

} // namespace Tervan
