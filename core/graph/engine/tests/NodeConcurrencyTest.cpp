// The node runtime under concurrent use: a pass that is still running while its node is stopped, reconnected and
// given new interfaces, teardown during a pass, and many nodes with many producers at once. Meant for
// ThreadSanitizer and AddressSanitizer: a data race or a use after free is the failure these tests look for.

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/node/FunctionAction.h"
#include "graph/actions/node/SetExecutionPriority.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/actions/node/StoppedKernelAction.h"
#include "graph/engine/Data.h"
#include "graph/engine/Node.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "graph/state/NodeExecutionState.h"
#include "support/NumberedRecords.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TestInjector.h"
#include "support/TestKernel.h"
#include "support/TestNode.h"
#include "support/Watchdog.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/tasks/TaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::StaysFalseFor;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::DependencyInjector;
using Tervan::Graph::Data;
using Tervan::Graph::Node;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using TestSupport::MakeRecord;
using TestSupport::OneInput;
using TestSupport::TestInjector;
using TestSupport::TestKernel;
using TestSupport::TestNode;
using TestSupport::ValueOf;
using TestSupport::ValuesOf;
using TestSupport::Watchdog;
using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;
namespace NodeActions = Tervan::Graph::NodeActions;

std::vector<uint64_t> Sequence(uint64_t count) {
    std::vector<uint64_t> values(count);
    for (uint64_t i = 0; i < count; ++i) {
        values[i] = i;
    }
    return values;
}

TEST(NodeConcurrencyTest, APassRunsOnSafelyWhileItsNodeIsStoppedReconnectedAndGivenNewInterfaces) {
    Watchdog watchdog(60s, "APassRunsOnSafely");
    TestInjector injector(4);
    TestNode test(injector.Get(), OneInput());
    PipeWriter first;
    PipeWriter second;
    test.node->SetApi(std::make_unique<TestKernel::Interface>(1), 0);
    test.node->ConnectInput(PipeReader(first), "in", 0);

    // The first pass keeps dispatching into its own node until the test has changed everything under it; only then
    // does it read the interfaces it copied when it began and pop its input.
    std::latch entered(1);
    std::atomic<bool> changed{false};
    std::atomic<bool> firstPass{true};
    test.control->SetExecuteHook([&](Dispatcher& dispatcher) {
        if (!firstPass.exchange(false)) {
            return;
        }
        entered.count_down();
        NodeActions::SetName rename;
        rename.mName = "busy";
        do {
            dispatcher.Dispatch(rename);
            dispatcher.Dispatch(NodeActions::CheckIfShouldProcess());
        } while (!changed.load());
    });
    test.node->Dispatch(NodeActions::StartExecution());
    first.Push(MakeRecord(1));
    entered.wait();

    test.node->Dispatch(NodeActions::StopExecution());
    test.node->DisconnectInput("in", 0);
    test.node->ConnectInput(PipeReader(second), "in", 0);
    test.node->SetApi(std::make_unique<TestKernel::Interface>(2), 0);
    test.node->ClearApi(0);
    test.node->SetApi(std::make_unique<TestKernel::Interface>(3), 0);
    test.node->Dispatch(NodeActions::StartExecution());
    changed = true;
    second.Push(MakeRecord(2));

    const auto counts = test.control->WaitUntil([](const TestKernel::Counts& c) { return c.records == 2; });
    EXPECT_EQ(counts.overlappingPasses, 0u);
    std::vector<uint64_t> values;
    for (const auto& record : test.control->TakeRecords()) {
        values.push_back(ValueOf(record));
    }
    EXPECT_EQ(values, (std::vector<uint64_t>{1, 2}));
    // The first pass worked with the interface it began with, although it had been replaced and released meanwhile;
    // no pass could begin while the node was stopped, so none saw the interface that was replaced at once.
    const auto seen = test.control->GetApiValuesSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1);
    for (const int64_t value : seen) {
        EXPECT_TRUE(value == 1 || value == 3) << value;
    }
    EXPECT_EQ(test.control->GetApiEvents(),
              (std::vector<TestKernel::ApiEvent>{{true, 0, 1}, {true, 0, 2}, {false, 0, 0}, {true, 0, 3}}));
    const auto state = test.node->GetState();
    EXPECT_EQ(state->mExecutionState, NodeExecutionState::Executing);
    EXPECT_EQ(state->mName, "busy");
}

TEST(NodeConcurrencyTest, TeardownWaitsForARunningPassThatDispatchesIntoItsNode) {
    Watchdog watchdog(60s, "TeardownWaitsForARunningPass");
    TestInjector injector(2);
    TestNode test(injector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);

    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> firstPass{true};
    test.control->SetExecuteHook([&](Dispatcher& dispatcher) {
        if (!firstPass.exchange(false)) {
            return;
        }
        entered.count_down();
        release.wait();
        // The teardown has begun: these must neither start the kernel again nor bring back a worker.
        dispatcher.Dispatch(NodeActions::StartExecution());
        dispatcher.Dispatch(NodeActions::CheckIfShouldProcess());
        NodeActions::SetExecutionPriority priority;
        priority.mPriority = 3;
        dispatcher.Dispatch(priority);
        dispatcher.Dispatch(NodeActions::StopExecution());
    });
    test.node->Dispatch(NodeActions::StartExecution());
    source.Push(MakeRecord(1));
    entered.wait();

    std::atomic<bool> destroyed{false};
    std::thread teardown([&] {
        test.node.reset();
        destroyed = true;
    });
    EXPECT_TRUE(StaysFalseFor(destroyed, 100ms));
    EXPECT_FALSE(test.control->GetCounts().destroyed);
    release.count_down();
    teardown.join();

    const auto counts = test.control->GetCounts();
    EXPECT_TRUE(counts.destroyed);
    EXPECT_EQ(counts.passesEnded, counts.passes);
    EXPECT_EQ(counts.records, 1u);
    EXPECT_EQ(counts.startCalls, 1u);
    EXPECT_EQ(counts.shutdownCalls, 0u);
}

// An action whose function sets `ran`.
template <typename ActionType>
std::unique_ptr<Tervan::Redux::Action> FlaggingAction(std::atomic<bool>& ran) {
    auto action = std::make_unique<ActionType>();
    action->mFunction = [&ran] { ran = true; };
    return action;
}

// A kernel may keep its node's store beyond the node (its own threads dispatch through it), and a queued dispatch holds
// the store while it runs; so node actions queued before the teardown may be applied after the node is gone. They
// then find a closed node and do nothing; only a function action runs, as it is the sender's own work.
TEST(NodeConcurrencyTest, NodeActionsQueuedBeforeTheTeardownAndAppliedAfterItDoNothing) {
    using MakeAction = std::function<std::unique_ptr<Tervan::Redux::Action>(std::atomic<bool> & ran)>;
    struct Case {
        const char* name;
        MakeAction make;
        bool runs;
    };
    const Case cases[] = {
        {"check if should process",
         [](std::atomic<bool>&) { return std::make_unique<NodeActions::CheckIfShouldProcess>(); }, false},
        {"start", [](std::atomic<bool>&) { return std::make_unique<NodeActions::StartExecution>(); }, false},
        {"stop", [](std::atomic<bool>&) { return std::make_unique<NodeActions::StopExecution>(); }, false},
        {"priority",
         [](std::atomic<bool>&) {
             auto priority = std::make_unique<NodeActions::SetExecutionPriority>();
             priority->mPriority = 2;
             return priority;
         },
         false},
        {"stopped kernel", &FlaggingAction<NodeActions::StoppedKernelAction>, false},
        {"function", &FlaggingAction<NodeActions::FunctionAction>, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog(60s, "NodeActionsQueuedBeforeTheTeardown");
        // One pool worker, held while the node goes: the queued action is applied only after the teardown.
        TestInjector injector(1);
        auto options = OneInput();
        options.keepDispatcher = true;
        TestNode test(injector.Get(), options);
        test.Start();
        Drain(injector.GetPool());
        const auto dispatcher = test.control->GetDispatcher();
        ASSERT_NE(dispatcher, nullptr);

        std::atomic<bool> ran{false};
        std::future<void> applied;
        TestKernel::Counts before;
        {
            WorkerGate gate(injector.GetPool());
            applied = dispatcher->DispatchAsync(c.make(ran));
            before = test.control->GetCounts();
            test.node.reset();
        }
        EXPECT_NO_THROW(applied.get());
        Drain(injector.GetPool());
        const auto after = test.control->GetCounts();
        EXPECT_TRUE(after.destroyed);
        EXPECT_EQ(after.startCalls, before.startCalls);
        EXPECT_EQ(after.shutdownCalls, before.shutdownCalls);
        EXPECT_EQ(after.isValidCalls, before.isValidCalls);
        EXPECT_EQ(after.shouldProcessCalls, before.shouldProcessCalls);
        EXPECT_EQ(after.passes, before.passes);
        EXPECT_EQ(ran.load(), c.runs);
    }
}

// Passes queue node actions until the teardown, as kernels queue CheckIfShouldProcess at the end of a pass, so queued
// dispatches that already hold the store race the node going away; none of them may reach the node once it is gone.
TEST(NodeConcurrencyTest, ActionsQueuedByPassesRacingTheTeardownNeverReachTheNodeOnceItIsGone) {
    Watchdog watchdog(180s, "ActionsQueuedByPassesRacingTheTeardown");
    constexpr int kRounds = 60;
    TestInjector injector(3);
    std::mt19937 random(20261216);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t records = std::uniform_int_distribution<uint64_t>(1, 8)(random);
        const int queuedPerPass = std::uniform_int_distribution<int>(1, 40)(random);
        TestNode test(injector.Get(), OneInput());
        PipeWriter source;
        test.node->ConnectInput(PipeReader(source), "in", 0);
        std::latch passing(1);
        std::atomic<bool> firstPass{true};
        test.control->SetExecuteHook([&, round](Dispatcher& dispatcher) {
            for (int i = 0; i < queuedPerPass; ++i) {
                if (i % 2 == 0) {
                    (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
                } else {
                    auto priority = std::make_unique<NodeActions::SetExecutionPriority>();
                    priority->mPriority = (round + i) % 4;
                    (void)dispatcher.DispatchAsync(std::move(priority));
                }
            }
            if (firstPass.exchange(false)) {
                passing.count_down();
            }
        });
        test.Start();
        for (uint64_t i = 0; i < records; ++i) {
            source.Push(MakeRecord(i));
        }
        passing.wait();
        test.node.reset();

        const auto counts = test.control->GetCounts();
        EXPECT_TRUE(counts.destroyed);
        EXPECT_EQ(counts.passesEnded, counts.passes);
        EXPECT_EQ(counts.startCalls, 1u);
        EXPECT_EQ(counts.shutdownCalls, 0u);
        EXPECT_EQ(counts.overlappingPasses, 0u);
    }
    Drain(injector.GetPool());
}

TEST(NodeConcurrencyTest, ManyNodesAndProducersDeliverEveryRecordInOrder) {
    Watchdog watchdog(120s, "ManyNodesAndProducers");
    constexpr int kChains = 6;
    constexpr int kChainLength = 3;
    constexpr int kProducersPerChain = 2;
    constexpr uint64_t kRecords = 300;
    constexpr uint64_t kProducerStride = 1000000;
    TestInjector injector(8);

    // Each chain: a head with one input per producer, then nodes that pass their input on, the last one keeping it.
    std::vector<std::vector<TestNode>> chains(kChains);
    std::vector<PipeWriter> producers(kChains * kProducersPerChain);
    for (int c = 0; c < kChains; ++c) {
        auto& chain = chains[c];
        chain.reserve(kChainLength);
        for (int n = 0; n < kChainLength; ++n) {
            TestKernel::Options options;
            options.inputPorts = {{"in", n == 0 ? kProducersPerChain : 1}};
            const bool last = n == kChainLength - 1;
            if (!last) {
                options.outputPorts = {{"out", 1}};
                options.forward = true;
            }
            options.keepRecords = last;
            options.apiValue = n;
            chain.emplace_back(injector.Get(), options);
        }
        for (int p = 0; p < kProducersPerChain; ++p) {
            chain[0].node->ConnectInput(PipeReader(producers[c * kProducersPerChain + p]), "in", p);
        }
        for (int n = 1; n < kChainLength; ++n) {
            chain[n].node->ConnectInput(chain[n - 1].node->ConnectOutput("out", 0), "in", 0);
        }
        for (auto& test : chain) {
            test.node->Dispatch(NodeActions::StartExecution());
        }
    }

    std::latch ready(static_cast<ptrdiff_t>(producers.size()) + 1);
    std::atomic<int> producing{static_cast<int>(producers.size())};
    std::vector<std::thread> threads;
    for (size_t p = 0; p < producers.size(); ++p) {
        threads.emplace_back([&, p] {
            ready.arrive_and_wait();
            for (uint64_t i = 0; i < kRecords; ++i) {
                producers[p].Push(MakeRecord(p * kProducerStride + i));
            }
            producing.fetch_sub(1);
        });
    }
    // Meanwhile nodes are stopped and restarted, given and relieved of interfaces and re-prioritised.
    threads.emplace_back([&] {
        ready.arrive_and_wait();
        uint64_t round = 0;
        while (producing.load() > 0) {
            auto& test = chains[round % kChains][(round / kChains) % kChainLength];
            test.node->Dispatch(NodeActions::StopExecution());
            test.node->Dispatch(NodeActions::StartExecution());
            test.node->SetApi(test.node->GetApi(), 0);
            test.node->ClearApi(0);
            NodeActions::SetExecutionPriority priority;
            priority.mPriority = round % 4;
            test.node->Dispatch(priority);
            test.node->Dispatch(NodeActions::CheckIfShouldProcess());
            ++round;
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    for (int c = 0; c < kChains; ++c) {
        SCOPED_TRACE("chain " + std::to_string(c));
        auto& tail = chains[c].back();
        tail.control->WaitUntil(
            [](const TestKernel::Counts& counts) { return counts.records == kProducersPerChain * kRecords; });
        std::map<uint64_t, uint64_t> nextOfProducer;
        for (const auto& record : tail.control->TakeRecords()) {
            const uint64_t value = ValueOf(record);
            const uint64_t producer = value / kProducerStride;
            EXPECT_EQ(value % kProducerStride, nextOfProducer[producer]++) << "producer " << producer;
        }
        for (const auto& test : chains[c]) {
            EXPECT_EQ(test.node->GetState()->mExecutionState, NodeExecutionState::Executing);
            EXPECT_EQ(test.control->GetCounts().overlappingPasses, 0u);
        }
    }
}

// ---- idle between bursts
//
// A node whose inputs are empty after a pass parks its worker inside that pass; the next record wakes it directly. On
// a one-worker pool, draining the pool (a bottom-priority task runs only once nothing else is queued) shows whether a
// worker is parked: a worker that re-queued itself would run pass after pass instead.

TEST(NodeIdleTest, BurstsLeaveTheWorkerParkedBetweenThemAndEveryRecordIsTaken) {
    Watchdog watchdog(120s, "BurstsLeaveTheWorkerParked");
    TestInjector injector(1);
    TestNode test(injector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    test.node->Dispatch(NodeActions::StartExecution());
    Drain(injector.GetPool());
    EXPECT_EQ(test.control->GetCounts().passes, 0u);

    uint64_t value = 0;
    for (int round = 0; round < 40; ++round) {
        for (const uint64_t burst : {1, 2, 7, 1, 30, 3}) {
            for (uint64_t i = 0; i < burst; ++i) {
                source.Push(MakeRecord(value++));
            }
            test.control->WaitUntil([value](const TestKernel::Counts& c) { return c.records == value; });
            Drain(injector.GetPool());
            const auto idle = test.control->GetCounts();
            ASSERT_EQ(idle.passesEnded, idle.passes);
            Drain(injector.GetPool());
            Drain(injector.GetPool());
            ASSERT_EQ(test.control->GetCounts().passes, idle.passes) << "a pass ran while the input stayed empty";
        }
    }
    const auto counts = test.control->GetCounts();
    EXPECT_EQ(ValuesOf(test.control->TakeRecords()), Sequence(value));
    EXPECT_EQ(counts.overlappingPasses, 0u);
    // Each burst woke the worker at least once; a pass is empty only when a wake-up raced with the pass that took its
    // record, which is rare, never once per record.
    EXPECT_GE(counts.passes, 240u);
    EXPECT_LT(counts.emptyPasses, value / 2);
}

// A parked worker is woken by the input, and by nothing else, only while the node executes; stopping a node while its
// worker is parked, while a pass runs or while records are arriving and waking it leaves no pass running once the
// node is stopped, and no record behind once it is started again.
TEST(NodeIdleTest, StopsCleanlyWhileParkedRunningOrWaking) {
    enum class When { Parked, Running, Waking };
    struct Case {
        const char* name;
        When when;
    };
    for (const Case& c : {Case{"parked", When::Parked}, Case{"running", When::Running}, Case{"waking", When::Waking}}) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog(120s, "StopsCleanly");
        // One pool worker, so that draining the pool shows that no pass is running or about to begin.
        TestInjector injector(1);
        TestNode test(injector.Get(), OneInput());
        PipeWriter source;
        test.node->ConnectInput(PipeReader(source), "in", 0);
        test.node->Dispatch(NodeActions::StartExecution());
        uint64_t value = 0;

        if (c.when == When::Parked) {
            source.Push(MakeRecord(value++));
            test.control->WaitUntil([](const TestKernel::Counts& counts) { return counts.records == 1; });
            test.node->Dispatch(NodeActions::StopExecution());
        } else if (c.when == When::Running) {
            std::latch entered(1);
            std::latch release(1);
            std::atomic<bool> firstPass{true};
            test.control->SetExecuteHook([&](Dispatcher&) {
                if (firstPass.exchange(false)) {
                    entered.count_down();
                    release.wait();
                }
            });
            source.Push(MakeRecord(value++));
            entered.wait();
            test.node->Dispatch(NodeActions::StopExecution());
            release.count_down();
            test.control->WaitUntil([](const TestKernel::Counts& counts) { return counts.passesEnded == 1; });
            test.control->SetExecuteHook({});
        } else {
            // Single records, each likely to find the worker parked, while the node is stopped and started.
            std::latch ready(2);
            std::atomic<bool> producing{true};
            std::thread producer([&] {
                ready.arrive_and_wait();
                for (uint64_t i = 0; i < 2000; ++i) {
                    source.Push(MakeRecord(i));
                    if (i % 16 == 0) {
                        std::this_thread::yield();
                    }
                }
                producing = false;
            });
            ready.arrive_and_wait();
            while (producing.load()) {
                test.node->Dispatch(NodeActions::StopExecution());
                test.node->Dispatch(NodeActions::StartExecution());
            }
            producer.join();
            value = 2000;
            test.node->Dispatch(NodeActions::StopExecution());
        }

        // Stopped: input arriving now wakes nothing, and no pass runs once the one that may have been running ends.
        Drain(injector.GetPool());
        const auto stopped = test.control->GetCounts();
        EXPECT_EQ(stopped.passesEnded, stopped.passes);
        source.Push(MakeRecord(value++));
        source.Push(MakeRecord(value++));
        Drain(injector.GetPool());
        Drain(injector.GetPool());
        EXPECT_EQ(test.control->GetCounts().passes, stopped.passes);

        test.node->Dispatch(NodeActions::StartExecution());
        const auto counts =
            test.control->WaitUntil([value](const TestKernel::Counts& counts) { return counts.records == value; });
        EXPECT_EQ(ValuesOf(test.control->TakeRecords()), Sequence(value));
        EXPECT_EQ(counts.overlappingPasses, 0u);
    }
}

// Teardown while records keep arriving and waking the worker: the node goes, the producer keeps pushing into a pipe
// nobody reads, and nothing touches the node afterwards (a sanitizer would see it).
TEST(NodeIdleTest, TeardownWhileRecordsWakeTheWorker) {
    Watchdog watchdog(60s, "TeardownWhileRecordsWake");
    TestInjector injector(2);
    PipeWriter source;
    auto test = std::make_unique<TestNode>(injector.Get(), OneInput());
    test->node->ConnectInput(PipeReader(source), "in", 0);
    test->node->Dispatch(NodeActions::StartExecution());
    const auto control = test->control;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    std::thread producer([&] {
        while (!stop.load()) {
            source.Push(MakeRecord(pushed.load()));
            pushed.fetch_add(1);
        }
    });
    control->WaitUntil([](const TestKernel::Counts& counts) { return counts.records >= 100; });
    test.reset();
    stop = true;
    producer.join();

    const auto counts = control->GetCounts();
    EXPECT_TRUE(counts.destroyed);
    EXPECT_EQ(counts.passesEnded, counts.passes);
    EXPECT_LE(counts.records, pushed.load());
    EXPECT_EQ(counts.overlappingPasses, 0u);
}

} // namespace
