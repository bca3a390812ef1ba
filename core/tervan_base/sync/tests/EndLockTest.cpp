#include "tervan_base/sync/EndLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Tervan::EndLock;

// Threads add to a plain counter under the lock; some holders sleep inside, so the others run out of spins and yield.
// A lost increment, or (under ThreadSanitizer) a race on the counter, means two threads held it at once.
TEST(EndLockTest, OneHolderAtATimeUnderContention) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    EndLock lock;
    uint64_t counter = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard guard(lock);
                const uint64_t seen = counter;
                if (t == 0 && i % 4000 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
}

TEST(EndLockTest, TryLockFailsWhileHeldAndSucceedsOnceReleased) {
    EndLock lock;
    ASSERT_TRUE(lock.try_lock());
    bool taken = true;
    std::thread([&] { taken = lock.try_lock(); }).join();
    EXPECT_FALSE(taken);
    lock.unlock();
    std::thread([&] {
        taken = lock.try_lock();
        if (taken) {
            lock.unlock();
        }
    }).join();
    EXPECT_TRUE(taken);
}

} // namespace
