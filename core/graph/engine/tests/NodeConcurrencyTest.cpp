// The node runtime under concurrent use: a pass that is still running while its node is stopped, reconnected and
// given new interfaces, teardown during a pass, and many nodes with many producers at once. Meant for
// ThreadSanitizer and AddressSanitizer: a data race or a use after free is the failure these tests look for.

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/engine/Data.h"
#include "graph/engine/Node.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/engine/PipeReader.h"
#include "graph/engine/PipeWriter.h"
#include "graph/actions/node/SetExecutionPriority.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/records/VectorData.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TestInjector.h"
#include "support/TestKernel.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TaskExecutorTestSupport::StaysFalseFor;
using Tervan::DependencyInjector;
using Tervan::Graph::Data;
using Tervan::Graph::Node;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using TestSupport::TestInjector;
using TestSupport::TestKernel;
using TestSupport::Watchdog;
using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;
namespace NodeActions = Tervan::Graph::NodeActions;

std::shared_ptr<const Data> MakeRecord(uint64_t value) {
    return std::make_shared<Tervan::Graph::VectorData<uint64_t>>(std::vector<uint64_t>{value});
}

uint64_t ValueOf(const std::shared_ptr<const Data>& record) {
    return dynamic_cast<const Tervan::Graph::VectorData<uint64_t>&>(*record).mData->at(0);
}

// A node running a test kernel, with the kernel's control.
struct TestNode {
    TestNode(const DependencyInjector& injector, TestKernel::Options options) {
        auto kernel = std::make_unique<TestKernel>(std::move(options));
        control = kernel->GetControl();
        node = std::make_unique<Node>(injector, std::move(kernel));
    }

    std::shared_ptr<TestKernel::Control> control;
    std::unique_ptr<Node> node;
};

TestKernel::Options OneInput() {
    TestKernel::Options options;
    options.inputPorts = {{"in", 1}};
    options.keepRecords = true;
    return options;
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

} // namespace
