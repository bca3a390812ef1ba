/*
 * Exercises the memory trigger, a signed byte count that calls back when a change carries it into
 * another step or back to zero. Triggers come from a manager and are configured with a callback
 * and a step size, and Add applies a change and returns the count before it. A recorder collects
 * the callbacks so that tests can compare them with the expected sequence numbers and values. The
 * first tests fix the arithmetic on one thread, the middle ones cover failing and re-entrant
 * callbacks and lifetimes, and the last two run threads against shared triggers and a shared
 * manager.
 */
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "graph/engine/memory/MemoryManager.h"
#include "graph/engine/memory/MemoryTrigger.h"
#include "tervan_base/DependencyInjector.h"

#include "support/ChildProcess.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Tervan::Graph::DefaultMemoryManagerProvider;
using Tervan::Graph::MemoryManager;
using Tervan::Graph::MemoryManagerProvider;
using Tervan::Graph::MemoryTrigger;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Report {
    uint64_t sequence;
    uint64_t value;
    // Lets whole vectors of reports be compared with one EXPECT_EQ.
    bool operator==(const Report&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the numbers
// instead of raw bytes.
void PrintTo(const Report& report, std::ostream* out) {
    *out << "{" << report.sequence << ", " << report.value << "}";
}

// Collects the callbacks of one trigger; thread-safe.
class Recorder {
public:
    // The callback captures this recorder by address, so the recorder must outlive every trigger
    // that can still call back. The tests declare it before their triggers, which are therefore
    // destroyed first.
    MemoryTrigger::Configuration Configuration(int64_t step) {
        return {[this](const MemoryTrigger& trigger, uint64_t sequence, uint64_t value) {
                    std::lock_guard lock(mMutex);
                    mReports.push_back({sequence, value});
                    mTriggers.push_back(&trigger);
                },
                step};
    }
    // Returns a copy made under the lock, so the caller can examine it while callbacks keep
    // arriving.
    std::vector<Report> Reports() {
        std::lock_guard lock(mMutex);
        return mReports;
    }
    // The addresses are meant for comparison only; the recorder does not keep the triggers alive.
    std::vector<const MemoryTrigger*> Triggers() {
        std::lock_guard lock(mMutex);
        return mTriggers;
    }

private:
    std::mutex mMutex; // guards both lists; a leaf lock
    std::vector<Report> mReports;
    std::vector<const MemoryTrigger*> mTriggers;
};

TEST(MemoryTriggerTest, CallsBackOnStepCrossingsAndReturnsToZero) {
    struct Step {
        int64_t delta;
        int64_t returned;             // the count before the change
        std::optional<Report> report; // the callback this change causes, if any
    };
    struct Case {
        const char* name;
        int64_t step;
        std::vector<Step> steps;
    };
    // Conversion to unsigned wraps modulo 2^64, so -10 is expected as 18446744073709551606.
    const auto negative = [](int64_t value) { return static_cast<uint64_t>(value); };
    // A step index is the count divided by the step, rounded toward zero, and a report is due when
    // the index changes or a nonzero change lands on 0. With step 10, 35 has index 3 and reports
    // once; 31 still has index 3 and is silent; 10 has index 1 and reports. Because of the
    // rounding, -9 and 9 share index 0. It also explains the saturating rows: kMax - 10 and kMax
    // share a step, but kMin is itself a multiple of kMiB, so moving there from kMin + 10 reports.
    const std::vector<Case> cases = {
        {"small change and back to zero", kMiB, {{100, 0, std::nullopt}, {-100, 100, Report{1, 0}}}},
        {"exactly one step, then within it",
         kMiB,
         {{kMiB, 0, Report{1, kMiB}}, {1, kMiB, std::nullopt}, {0, kMiB + 1, std::nullopt}}},
        {"zero delta never reports, not even at zero", kMiB, {{0, 0, std::nullopt}, {0, 0, std::nullopt}}},
        {"below zero within the first step", kMiB, {{-5, 0, std::nullopt}, {5, -5, Report{1, 0}}}},
        {"one below a step boundary and back up",
         kMiB,
         {{2 * kMiB, 0, Report{1, 2 * kMiB}},
          {-1, 2 * kMiB, Report{2, 2 * kMiB - 1}},
          {1, 2 * kMiB - 1, Report{3, 2 * kMiB}}}},
        {"last byte of the first step", kMiB, {{kMiB - 1, 0, std::nullopt}, {1, kMiB - 1, Report{1, kMiB}}}},
        {"a jump over several steps reports once",
         10,
         {{35, 0, Report{1, 35}}, {-4, 35, std::nullopt}, {-21, 31, Report{2, 10}}}},
        {"from -(step - 1) to step - 1 stays in one step", 10, {{-9, 0, std::nullopt}, {18, -9, std::nullopt}}},
        {"a full negative step reports the count as unsigned",
         10,
         {{-10, 0, Report{1, negative(-10)}}, {1, -10, Report{2, negative(-9)}}, {9, -9, Report{3, 0}}}},
        {"large 64-bit counts",
         kMiB,
         {{int64_t{1} << 40, 0, Report{1, uint64_t{1} << 40}},
          {int64_t{1} << 40, int64_t{1} << 40, Report{2, uint64_t{1} << 41}}}},
        // A figure read from a file near 2^63 must not wrap the count round to a negative one.
        {"a count past the largest saturates",
         kMiB,
         {{kMax - 10, 0, Report{1, uint64_t{kMax - 10}}},
          {1000, kMax - 10, std::nullopt},
          {kMax, kMax, std::nullopt},
          {-kMax, kMax, Report{2, 0}}}},
        {"a count past the smallest saturates",
         kMiB,
         {{kMin + 10, 0, Report{1, negative(kMin + 10)}}, {-1000, kMin + 10, Report{2, negative(kMin)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager, recorder and trigger for each case make the count start at 0 and the
        // sequence numbers at 1.
        MemoryManager manager;
        Recorder recorder;
        auto trigger = manager.CreateMemoryTrigger(recorder.Configuration(c.step));
        std::vector<Report> expected;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("change " + std::to_string(i));
            const auto& step = c.steps[i];
            EXPECT_EQ(trigger->Add(step.delta), step.returned);
            if (step.report) {
                expected.push_back(*step.report);
            }
            // Comparing the full list after every change also catches a callback where none is
            // expected, and names the change that caused it.
            EXPECT_EQ(recorder.Reports(), expected);
        }
        for (const auto* reported : recorder.Triggers()) {
            EXPECT_EQ(reported, trigger.get());
        }
    }
}

TEST(MemoryTriggerTest, TriggersCreatedOneAfterAnotherHaveConsecutiveIds) {
    MemoryManager manager;
    Recorder recorder;
    auto first = manager.CreateMemoryTrigger(recorder.Configuration(kMiB));
    auto second = manager.CreateMemoryTrigger(recorder.Configuration(kMiB));
    EXPECT_NE(first->GetId(), 0u);
    // Compared with the first id rather than a fixed number, so the test does not depend on where
    // numbering starts.
    EXPECT_EQ(second->GetId(), first->GetId() + 1);
}

TEST(MemoryTriggerTest, ExceptionFromTheCallbackPropagatesAndTheChangeStays) {
    MemoryManager manager;
    std::vector<Report> reports;
    auto trigger = manager.CreateMemoryTrigger({[&](const MemoryTrigger&, uint64_t sequence, uint64_t value) {
                                                    reports.push_back({sequence, value});
                                                    if (sequence == 1) {
                                                        throw std::runtime_error("callback failed");
                                                    }
                                                },
                                                10});
    EXPECT_THROW(trigger->Add(10), std::runtime_error);
    // The return value of 10 proves that the change whose callback threw was kept. Its sequence
    // number stays used as well: this crossing to 20 reports as 2.
    EXPECT_EQ(trigger->Add(10), 10);
    EXPECT_EQ(reports, (std::vector<Report>{{1, 10}, {2, 20}}));
}

TEST(MemoryTriggerTest, MissingCallbackThrowsAtTheFirstCrossingAfterTheChange) {
    MemoryManager manager;
    // An empty callback is accepted at creation. The count of 5 stays inside the first step and
    // calls nothing; reaching 10 invokes the empty std::function, which throws; the next Add
    // returns 10, so that change was kept too.
    auto trigger = manager.CreateMemoryTrigger({nullptr, 10});
    EXPECT_EQ(trigger->Add(5), 0);
    EXPECT_THROW(trigger->Add(5), std::bad_function_call);
    EXPECT_EQ(trigger->Add(1), 10);
}

TEST(MemoryTriggerTest, CallbackMayAddToItsOwnTrigger) {
    // An Add that held a non-recursive lock during its callback would block in the nested call,
    // hence the time limit.
    TestSupport::Watchdog watchdog(std::chrono::seconds(30), "re-entrant Add");
    MemoryManager manager;
    std::vector<Report> reports;
    // Declared before it is assigned because the callback captures it by reference and uses it
    // later, when the first crossing happens.
    std::shared_ptr<MemoryTrigger> trigger;
    trigger = manager.CreateMemoryTrigger({[&](const MemoryTrigger&, uint64_t sequence, uint64_t value) {
                                               reports.push_back({sequence, value});
                                               // Only the first report adds again. The nested
                                               // change of -10 lands on 0 and reports as 2, and
                                               // without this condition that report would call Add
                                               // once more.
                                               if (sequence == 1) {
                                                   trigger->Add(-static_cast<int64_t>(value));
                                               }
                                           },
                                           10});
    // The outer call still returns the count from before its own change, although the nested call
    // has moved the count since.
    EXPECT_EQ(trigger->Add(10), 0);
    EXPECT_EQ(reports, (std::vector<Report>{{1, 10}, {2, 0}}));
}

TEST(MemoryTriggerTest, StepBelowOneEndsTheProcessAtCreation) {
    // A step of 0 ends the process, so the creation runs in a child and the test inspects how that
    // child ended.
    const auto result = TestSupport::RunInChildProcess([] {
        MemoryManager manager;
        manager.CreateMemoryTrigger({[](const MemoryTrigger&, uint64_t, uint64_t) {}, 0});
    });
    EXPECT_FALSE(result.mExited);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(result.mOutput.rfind("Assert: ", 0), 0u) << result.mOutput;
}

TEST(MemoryTriggerTest, TriggerMayBeReleasedBeforeOrAfterItsManager) {
    Recorder recorder;
    auto manager = std::make_shared<MemoryManager>();
    auto early = manager->CreateMemoryTrigger(recorder.Configuration(10));
    auto late = manager->CreateMemoryTrigger(recorder.Configuration(10));
    early.reset();
    // Drops the only reference the test holds to the manager while one of its triggers is still in
    // use.
    manager.reset();
    // A trigger keeps working without its manager.
    EXPECT_EQ(late->Add(10), 0);
    EXPECT_EQ(recorder.Reports(), (std::vector<Report>{{1, 10}}));
    // Releasing a trigger whose manager is gone must not reach back into that manager.
    late.reset();
}

TEST(MemoryTriggerTest, ProviderHandsOutOneManagerThroughTheInjector) {
    Tervan::DependencyInjector injector;
    injector.Add(std::make_shared<DefaultMemoryManagerProvider>());
    // Registered as the concrete provider but requested by its interface, so this also covers the
    // injector's lookup by base type.
    auto provider = Tervan::RequireProvider<MemoryManagerProvider>(injector);
    auto manager = provider->GetMemoryManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(provider->GetMemoryManager(), manager);
    EXPECT_EQ(injector.Get<MemoryManagerProvider>()->GetMemoryManager(), manager);
}

// Every change moves the count by one; the reports, ordered by sequence number, must then be a consistent history:
// sequence numbers 1..n without gaps, and the last one carries the final count of 0.
TEST(MemoryTriggerTest, ConcurrentAddsGiveRisingSequenceNumbersAndLoseNoChange) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "concurrent Add");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    MemoryManager manager;
    Recorder recorder;
    auto trigger = manager.CreateMemoryTrigger(recorder.Configuration(4));
    // Holds every thread until all have started, so that their changes really overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Even threads go up first and odd ones down, so the shared count moves on both sides
            // of zero.
            const int64_t direction = t % 2 == 0 ? 1 : -1;
            for (int i = 0; i < kRounds; ++i) {
                // The three changes of a round add up to 0, for example +3, -1, -2, so each thread
                // leaves the count as it found it. A thread is never more than 3 away from zero,
                // so four threads in one direction can reach 12, which is three steps of 4.
                trigger->Add(direction * 3);
                trigger->Add(-direction);
                trigger->Add(-direction * 2);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A zero change reads the count without altering it or causing a report.
    EXPECT_EQ(trigger->Add(0), 0);
    auto reports = recorder.Reports();
    ASSERT_FALSE(reports.empty());
    // Callbacks from different threads may reach the recorder in another order than their sequence
    // numbers were given out, so the history has to be sorted before it is checked.
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.sequence < b.sequence; });
    for (size_t i = 0; i < reports.size(); ++i) {
        ASSERT_EQ(reports[i].sequence, i + 1);
    }
    // The change that finally brings the count to 0 is nonzero and so must report, and nothing
    // changes the count after it.
    EXPECT_EQ(reports.back().value, 0u);
}

// Threads create and release triggers while the manager goes away: registry entries and deleters must not race.
TEST(MemoryTriggerTest, TriggersComeAndGoConcurrentlyWithTheManager) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "trigger lifetimes");
    constexpr int kThreads = 6;
    auto manager = std::make_shared<MemoryManager>();
    // One place more than there are workers, because the main thread takes part in both meetings.
    std::barrier sync(kThreads + 1);
    // Each thread touches only the slot with its own index, so the vector needs no lock.
    std::vector<std::shared_ptr<MemoryTrigger>> survivors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Every thread holds its own reference to the manager, which keeps CreateMemoryTrigger
        // valid after the main thread lets go. The lambda is mutable so that it can reset that
        // reference.
        threads.emplace_back([&, t, local = manager]() mutable {
            sync.arrive_and_wait();
            for (int i = 0; i < 500; ++i) {
                auto trigger = local->CreateMemoryTrigger({[](const MemoryTrigger&, uint64_t, uint64_t) {}, 8});
                // Crosses one full step, so each trigger calls back once before it is released.
                trigger->Add(8);
                // One trigger per thread outlives the loop; the others are released at the end of
                // their iteration while other threads are creating theirs.
                if (i == 250) {
                    survivors[t] = trigger;
                }
            }
            local.reset();
            sync.arrive_and_wait();
            survivors[t].reset(); // possibly after the manager is gone
        });
    }
    sync.arrive_and_wait();
    // Runs while the workers are creating triggers, so which of the seven references goes last,
    // and thus which thread destroys the manager, depends on timing.
    manager.reset();
    // Workers and main thread drop their references before this second meeting, so the surviving
    // triggers are released only after it.
    sync.arrive_and_wait();
    for (auto& thread : threads) {
        thread.join();
    }
}

} // namespace
