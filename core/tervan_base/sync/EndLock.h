#pragma once

#include "tervan_base/sync/CpuRelax.h"

#include <atomic>
#include <thread>

namespace Tervan {

// A lock for sections of a few stores that are almost never contended, such as one end of a queue that one thread at a
// time uses: taking it free is one atomic exchange and releasing it is a plain store, where a mutex pays an atomic
// operation for each. A thread that finds it taken spins for a while, then yields its core between tries, so a holder
// that was preempted gets to finish. Nothing may block while holding it. Meets Lockable.
class EndLock {
public:
    EndLock() = default;
    EndLock(const EndLock&) = delete;
    EndLock& operator=(const EndLock&) = delete;

    void lock() noexcept {
        if (!mTaken.exchange(true, std::memory_order_acquire)) {
            return;
        }
        for (unsigned tries = 0;;) {
            // Watched read-only, so the holder keeps the line until it lets go.
            while (mTaken.load(std::memory_order_relaxed)) {
                if (tries < kSpins) {
                    ++tries;
                    CpuRelax();
                } else {
                    std::this_thread::yield();
                }
            }
            if (!mTaken.exchange(true, std::memory_order_acquire)) {
                return;
            }
        }
    }
    bool try_lock() noexcept {
        return !mTaken.load(std::memory_order_relaxed) && !mTaken.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { mTaken.store(false, std::memory_order_release); }

private:
    // About 1-10 us, by the cost of a pause instruction: sections of a few stores end well within it, so a holder still
    // inside after that has most likely lost its core.
    static constexpr unsigned kSpins = 128;

    std::atomic<bool> mTaken{false};
};

} // namespace Tervan
