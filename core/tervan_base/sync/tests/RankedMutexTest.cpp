/*
 * Tests which lock orders are refused, which are accepted, and that the mutex excludes. A refused
 * order ends the process, so those cases run in child processes and are compiled only where the
 * checks are. The other tests run in this process in every build; with the checks on, an order
 * wrongly refused would end the test program itself, which is why they need few explicit
 * expectations.
 */
#include "tervan_base/sync/RankedMutex.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tervan::LockRank;
using Tervan::RankedMutex;
using Tervan::SameRankNesting;

#if VELOCORE_LOCK_RANK_CHECKS

// Runs `body` in a child process and expects it to end with a lock-order assertion containing `message`.
void ExpectLockOrderFailure(const std::function<void()>& body, const std::string& message) {
    const auto result = TestSupport::RunInChildProcess(body);
    // Accepts a child that was killed as well as one that exited with a non-zero code; the message
    // below then tells a lock-order failure from any other death.
    EXPECT_FALSE(result.mExited && result.mExitCode == 0) << "the child should have ended with an assertion";
    EXPECT_NE(result.mOutput.find("Assert: Lock order: " + message), std::string::npos) << result.mOutput;
}

TEST(RankedMutexTest, LocksTakenOutOfRankOrderEndTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* message;
    };
    // The expected texts contain both the names from LockRankName and the numbers from LockRank,
    // so a change to either must be made here too.
    const Case cases[] = {
        {"lower rank inside a higher one",
         [] {
             RankedMutex registry(LockRank::kCallbackRegistry);
             RankedMutex dock(LockRank::kPipeDock);
             std::lock_guard first(registry);
             std::lock_guard second(dock);
         },
         "pipe dock (500) taken while holding callback registry (700)"},
        {"equal rank without nesting",
         [] {
             RankedMutex graph(LockRank::kGraphStoreDispatch);
             RankedMutex other(LockRank::kGraphStoreDispatch);
             std::lock_guard first(graph);
             std::lock_guard second(other);
         },
         "graph store dispatch (300) taken while holding graph store dispatch (300)"},
        {"a child store dispatching into its graph's store",
         [] {
             RankedMutex graph(LockRank::kGraphStoreDispatch);
             RankedMutex child(LockRank::kNodeStoreDispatch);
             std::lock_guard first(child);
             std::lock_guard second(graph);
         },
         "graph store dispatch (300) taken while holding node store dispatch (310)"},
        {"a lock taken again by its holder",
         [] {
             RankedMutex forwarding(LockRank::kForwarding, SameRankNesting::Allowed);
             std::lock_guard first(forwarding);
             // Nesting is allowed for this lock, so its equal rank alone would pass; the identity
             // test refuses it, before the inner mutex could block on itself.
             forwarding.lock();
         },
         "forwarding (520) taken again by the thread that holds it"},
        {"an order broken below a lock released early",
         [] {
             RankedMutex dock(LockRank::kPipeDock);
             RankedMutex compound(LockRank::kCompoundPipe);
             RankedMutex registry(LockRank::kCallbackRegistry);
             std::unique_lock outer(dock);
             std::lock_guard inner(registry);
             // Removes the first of two entries, [500, 700] to [700]. If the registry's entry were
             // lost in that shift, taking 510 next would wrongly pass.
             outer.unlock();
             std::lock_guard wrong(compound);
         },
         "compound pipe (510) taken while holding callback registry (700)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLockOrderFailure(c.body, c.message);
    }
}

#endif

TEST(RankedMutexTest, AscendingRanksAndAllowedNestingAreTaken) {
    RankedMutex dock(LockRank::kPipeDock);
    RankedMutex upstream(LockRank::kForwarding, SameRankNesting::Allowed);
    RankedMutex downstream(LockRank::kForwarding, SameRankNesting::Allowed);
    RankedMutex registry(LockRank::kCallbackRegistry);
    {
        // The ranks taken are 500, 520, 520, 700; the second 520 passes because downstream allows
        // nesting.
        std::lock_guard a(dock);
        std::lock_guard b(upstream);
        std::lock_guard c(downstream);
        std::lock_guard d(registry);
    }
    // Released out of order, the book stays right: the dock may be taken again afterwards.
    {
        std::unique_lock a(dock);
        std::unique_lock b(registry);
        a.unlock();
        b.unlock();
        // With the checks on, a leftover entry would end the process here: the dock's as a lock
        // taken again, the registry's as 500 taken under 700.
        std::lock_guard again(dock);
        EXPECT_TRUE(registry.try_lock());
        registry.unlock();
    }
}

TEST(RankedMutexTest, AWaitKeepsTheLockCountedAndHandsItBack) {
    RankedMutex mutex(LockRank::kGraphRelease);
    std::condition_variable condition;
    bool ready = false;
    std::thread other([&] {
        std::lock_guard lock(mutex);
        ready = true;
        condition.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // Either thread may get the mutex first. The predicate is tested before sleeping, so a
        // notification sent before this wait began is not missed.
        RankedMutex::Wait(condition, lock, [&] { return ready; });
        // The wait worked on a borrowed std::unique_lock that gives up the inner mutex without
        // unlocking it, so this outer lock must still own it.
        EXPECT_TRUE(lock.owns_lock());
    }
    other.join();
    // Released properly after the wait: a lower rank may be taken now.
    RankedMutex lower(LockRank::kCallbackRegistry);
    // This takes 700 after 872, so an entry left behind by the wait would fail the check.
    std::lock_guard lock(lower);
}

// The lock excludes and hands over under heavy contention, also through a condition variable.
TEST(RankedMutexTest, ContendedLocksExclude) {
    RankedMutex mutex(LockRank::kCallbackRegistry);
    std::condition_variable turn;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    // Unsynchronised on purpose: only the mutex keeps the increments whole (and ThreadSanitizer checks it does).
    long counter = 0;
    int next = 0; // whose turn it is in the hand-over rounds
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, since the loop changes its variable while the threads
        // run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
            }
            for (int i = 0; i < 50; ++i) {
                std::unique_lock lock(mutex);
                // Turns go 0, 1, 2, 3, 0 and so on, 200 hand-overs in all. A thread may arrive
                // here while others are still in the first loop; it sleeps until its turn comes.
                RankedMutex::Wait(turn, lock, [&] { return next == t; });
                next = (t + 1) % kThreads;
                ++counter;
                // All threads wait on one condition variable, so notify_one could wake a thread
                // whose turn it is not and leave the right one asleep.
                turn.notify_all();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 * (20000 + 50) = 80200; a smaller count means an increment was lost.
    EXPECT_EQ(counter, kThreads * (kRounds + 50));
}

} // namespace
