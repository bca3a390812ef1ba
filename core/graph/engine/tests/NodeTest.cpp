// The node runtime driving one kernel: execution states, work only while the inputs have data, connections,
// interfaces, stopped-kernel actions and memory accounting. Most cases run on a one-worker pool, where
// TaskExecutorTestSupport::Drain returns only once every publication and queued dispatch has run and the node's
// worker has gone idle (a worker left enabled keeps the pool busy, and the watchdog ends the run).

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/node/FunctionAction.h"
#include "graph/actions/node/SetExecutionPriority.h"
#include "graph/actions/node/SetMemoryBytes.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/actions/node/StoppedKernelAction.h"
#include "graph/engine/Data.h"
#include "graph/engine/Node.h"
#include "graph/engine/Port.h"
#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "graph/engine/memory/detail/NodeMemoryReporter.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "support/JsonTestSupport.h"
#include "support/NodeStateWaiter.h"
#include "support/NumberedRecords.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TestInjector.h"
#include "support/TestKernel.h"
#include "support/TestNode.h"
#include "support/Watchdog.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::StaysFalseFor;
using Tervan::DependencyInjector;
using Tervan::TervanException;
using Tervan::Graph::CallbackRegistration;
using Tervan::Graph::Data;
using Tervan::Graph::Node;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::NodeState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::Port;
using Tervan::Graph::WorkingToken;
using Tervan::Graph::Detail::NodeMemoryReporter;
using TestSupport::MakeRecord;
using TestSupport::MessageOf;
using TestSupport::OneInput;
using TestSupport::TestInjector;
using TestSupport::TestKernel;
using TestSupport::TestNode;
using TestSupport::ValueOf;
using TestSupport::ValuesOf;
using TestSupport::Watchdog;
using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;
namespace NodeActions = Tervan::Graph::NodeActions;

// The full text a refused start throws. Tests compare it as a whole string, so a change of wording
// in the node's transition check has to be made here too.
constexpr const char* kExecutingTransition =
    "Only Stopped->Executing is a valid transition to NodeExecutionState::Executing";
// Signed, because memory is reported as changes and the tests also pass it negated; comparisons
// with the unsigned byte figure cast the result back.
constexpr int64_t kOneMiB = 1048576;

// Gives each test a fresh pool and injector. A TestNode is a local of the test body, so it is
// destroyed before the injector it was built from.
class NodeTest : public ::testing::Test {
protected:
    // Call this before reading anything the worker or a queued dispatch produces, such as passes,
    // records or memory figures. Execution states and start or shutdown counts are already final
    // when the dispatch that caused them returns, so many tests read those without it.
    void Settle() { Drain(mInjector.GetPool()); }

    // Declared before the injector, so it is destroyed after it: a pool that hangs while being
    // torn down is still inside the 60 seconds.
    Watchdog mWatchdog{std::chrono::seconds(60), "NodeTest"};
    // A pass held open would occupy the only worker and Settle would not return. A test that needs
    // this has to bring its own injector with two workers, as NodeBacklogTest does.
    TestInjector mInjector{1};
};

// ---- construction

TEST_F(NodeTest, TakesItsFirstStateFromTheKernelAndInitialisesTheKernelOnce) {
    // The options describe the kernel, not the node. Whatever shows up in the node's state below
    // can therefore only have been read from the kernel during construction.
    auto options = OneInput();
    options.outputPorts = {{"out", 2}};
    options.initialState = NodeExecutionState::Invalid;
    TestNode test(mInjector.Get(), options);

    // Fatal on null, because each of the following checks dereferences the state.
    const auto state = test.node->GetState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->mName, "test kernel");
    EXPECT_EQ(state->mExecutionState, NodeExecutionState::Invalid);
    EXPECT_EQ(state->mInputPorts.at("in").mLength, 1u);
    EXPECT_EQ(state->mOutputPorts.at("out").mLength, 2u);
    EXPECT_EQ(state->mMemoryBytes, 0u);
    const auto counts = test.Counts();
    EXPECT_EQ(counts.initializeCalls, 1u);
    EXPECT_EQ(counts.startCalls, 0u);
    // A pass wrongly scheduled by the construction would have run by the time this returns, so the
    // zero below is not just an early look.
    Settle();
    EXPECT_EQ(test.Counts().passes, 0u);
}

// Each case leaves out exactly one provider. The message is the same for all three, so only the
// case name in the trace tells which lookup failed to throw.
TEST(NodeConstructionTest, NeedsEveryProvider) {
    struct Case {
        const char* name;
        bool taskExecutor;
        bool kernelExecutor;
        bool memoryManager;
    };
    const Case cases[] = {
        {"no task executor", false, true, true},
        {"no kernel executor", true, false, true},
        {"no memory manager", true, true, false},
    };
    auto pool = std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>();
    // The kernel executor provider needs a pool when it is built. It gets it from this separate
    // injector, so that the case without a task executor can still offer a kernel executor while
    // the injector under test has no pool.
    DependencyInjector withPool;
    withPool.Add(pool);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DependencyInjector injector;
        if (c.taskExecutor) {
            injector.Add(pool);
        }
        if (c.kernelExecutor) {
            injector.Add(std::make_shared<Tervan::Graph::DefaultKernelExecutorProvider>(withPool));
        }
        if (c.memoryManager) {
            injector.Add(std::make_shared<Tervan::Graph::DefaultMemoryManagerProvider>());
        }
        // The exception leaves the node's constructor, so no node comes into being and the kernel
        // handed over goes with the failed construction.
        EXPECT_EQ(MessageOf<TervanException>([&] { Node node(injector, std::make_unique<TestKernel>()); }),
                  "Unable to obtain desired interface");
    }
}

TEST_F(NodeTest, SubscribersHearOfStateChanges) {
    TestNode test(mInjector.Get(), OneInput());
    std::promise<void> heard;
    std::atomic<bool> once{false};
    // Subscribers may be told more than once, and a second set_value on the same promise would
    // throw; the exchange lets only the first call through. The registration is declared after the
    // promise and the flag, so it is destroyed before the two objects its callback refers to.
    const CallbackRegistration registration = test.node->Subscribe([&](WorkingToken) {
        if (!once.exchange(true)) {
            heard.set_value();
        }
    });
    NodeActions::SetName rename;
    rename.mName = "renamed";
    test.node->Dispatch(rename);
    // Waits without a limit of its own: if no notification comes, the fixture's watchdog ends the
    // run.
    heard.get_future().wait();
    EXPECT_EQ(test.node->GetState()->mName, "renamed");
}

// ---- execution states

TEST_F(NodeTest, StartingMovesTheNodeByTheKernelsValidity) {
    // The start count covers the whole case, including a restart caused by connecting the input,
    // not just the explicit start.
    struct Case {
        const char* name;
        NodeExecutionState initial;
        bool valid;
        NodeExecutionState after;
        std::string error;
        uint64_t startCalls;
    };
    // What MessageOf returns when the call does not throw, so that successful and refused starts
    // fit into one column.
    const std::string none = "(nothing thrown)";
    const Case cases[] = {
        {"stopped and valid", NodeExecutionState::Stopped, true, NodeExecutionState::Executing, none, 1},
        {"invalid and valid", NodeExecutionState::Invalid, true, NodeExecutionState::Executing, none, 1},
        // Connecting the input already restarted it once.
        {"executing and valid", NodeExecutionState::Executing, true, NodeExecutionState::Executing, none, 2},
        {"stopped and invalid", NodeExecutionState::Stopped, false, NodeExecutionState::Invalid, kExecutingTransition,
         0},
        {"invalid and invalid", NodeExecutionState::Invalid, false, NodeExecutionState::Invalid, kExecutingTransition,
         0},
    };
    // Connecting already re-evaluates validity, so the explicit start often begins from another
    // state than the initial one. "Invalid and valid" is Stopped by then and starts normally;
    // "stopped and invalid" is already Invalid and is refused; "executing and valid" has been
    // restarted by the connection, which is its first start call, and the explicit start makes it
    // two.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = OneInput();
        options.initialState = c.initial;
        options.valid = c.valid;
        TestNode test(mInjector.Get(), options);
        PipeWriter source;
        test.node->ConnectInput(PipeReader(source), "in", 0);
        // Pushed before the start, so the start itself has to notice the waiting record; no later
        // push comes to wake the worker.
        source.Push(MakeRecord(1));

        // The error is compared in the successful cases as well, which proves that nothing was
        // thrown there.
        EXPECT_EQ(MessageOf<std::runtime_error>([&] { test.Start(); }), c.error);
        EXPECT_EQ(test.ExecutionState(), c.after);
        Settle();
        const auto counts = test.Counts();
        const bool started = c.after == NodeExecutionState::Executing;
        EXPECT_EQ(counts.startCalls, c.startCalls);
        // A started node works off what is waiting in its input; one that failed to start runs no pass.
        EXPECT_EQ(counts.records, started ? 1u : 0u);
        if (!started) {
            EXPECT_EQ(counts.passes, 0u);
        }
    }
}

// A node that has run once has a worker that new input could wake. The failed start must leave
// that worker off, although the input pipe stays connected and gets a record.
TEST_F(NodeTest, ANodeThatFailedToStartIsNotRunByLaterInput) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    test.Start(); // registers the worker
    test.Stop();
    // Changes only the kernel's answer. The node still counts as Stopped until the next start asks
    // the kernel and turns it Invalid.
    test.control->SetValid(false);
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { test.Start(); }), kExecutingTransition);

    source.Push(MakeRecord(1));
    Settle();
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Invalid);
    EXPECT_EQ(test.Counts().passes, 0u);
    // The one call belongs to the first start: a refused start never reaches the kernel.
    EXPECT_EQ(test.Counts().startCalls, 1u);
}

// A stop is unconditional: it moves an Invalid node to Stopped as well, and calls the kernel's
// shutdown even if it was never started. A kernel must therefore cope with a shutdown that no
// start preceded.
TEST_F(NodeTest, StoppingSetsStoppedAndShutsTheKernelDown) {
    struct Case {
        const char* name;
        NodeExecutionState initial;
        bool start;
    };
    const Case cases[] = {
        {"never started", NodeExecutionState::Stopped, false},
        {"invalid", NodeExecutionState::Invalid, false},
        {"executing", NodeExecutionState::Stopped, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = OneInput();
        options.initialState = c.initial;
        TestNode test(mInjector.Get(), options);
        if (c.start) {
            test.Start();
        }
        test.Stop();
        EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Stopped);
        EXPECT_EQ(test.Counts().shutdownCalls, 1u);
    }
}

TEST_F(NodeTest, StartingAnExecutingNodeStartsTheKernelAgainAndReappliesItsReadiness) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    // Overrides the kernel's own answer, so it reports not ready even while records wait. Passing
    // nullopt later removes the override and lets the input decide again.
    test.control->SetReady(false);
    test.Start();
    source.Push(MakeRecord(1));
    Settle();
    EXPECT_EQ(test.Counts().passes, 0u);

    // Nothing is published meanwhile: only the second start can switch the worker on.
    test.control->SetReady(std::nullopt);
    // The node is Executing already, and the start is accepted all the same. It must ask the
    // kernel for its readiness again, otherwise the record pushed earlier would stay in the pipe.
    test.Start();
    Settle();
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Executing);
    EXPECT_EQ(test.Counts().startCalls, 2u);
    EXPECT_EQ(test.Counts().records, 1u);
}

TEST_F(NodeTest, RunsOnlyWhileItsInputHasData) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    test.Start();
    Settle();
    EXPECT_EQ(test.Counts().passes, 0u);

    // Counts on across the batches and doubles as the expected total: 5 after the first batch, 8
    // after the second, 9 after the third.
    uint64_t value = 0;
    for (const int batch : {5, 3, 1}) {
        // The node is executing while these are pushed, so the worker may take a batch in one pass
        // or in several. That is why the passes have only a lower bound below while the records
        // are compared exactly.
        for (int i = 0; i < batch; ++i) {
            source.Push(MakeRecord(value++));
        }
        // Settling shows that the worker went idle once the input was drained.
        Settle();
        const auto counts = test.Counts();
        EXPECT_EQ(counts.records, value);
        EXPECT_GE(counts.passes, 1u);
        // Settling once more without new input must add no pass; a worker that kept polling an
        // empty input would raise the count here.
        Settle();
        EXPECT_EQ(test.Counts().passes, counts.passes);
    }
    EXPECT_EQ(ValuesOf(test.control->TakeRecords()), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(NodeTest, AStoppedNodeKeepsItsInputUntilStartedAgain) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    test.Start();
    source.Push(MakeRecord(1));
    Settle();
    test.Stop();
    // The stop leaves the pipe connected, so both records queue up in it instead of being lost.
    source.Push(MakeRecord(2));
    source.Push(MakeRecord(3));
    Settle();
    EXPECT_EQ(test.Counts().records, 1u);

    // No push follows this start: it has to find the two waiting records by itself, and deliver
    // them after the first one in their original order.
    test.Start();
    Settle();
    EXPECT_EQ(ValuesOf(test.control->TakeRecords()), (std::vector<uint64_t>{1, 2, 3}));
    // Stopping and starting again must not leave an earlier worker active beside the new one,
    // which would let two passes of the same kernel run at once.
    EXPECT_EQ(test.Counts().overlappingPasses, 0u);
}

TEST_F(NodeTest, CheckIfShouldProcessFollowsTheKernelsOwnReadiness) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    // The kernel's answer outranks the data: two records arrive below, and with this override in
    // place neither push may lead to a pass.
    test.control->SetReady(false);
    test.Start();
    source.Push(MakeRecord(1));
    source.Push(MakeRecord(2));
    Settle();
    EXPECT_EQ(test.Counts().passes, 0u);

    // Ready until the first pass; the input's turning empty then switches the worker off again.
    test.control->SetExecuteHook([control = test.control.get()](Dispatcher&) { control->SetReady(std::nullopt); });
    // Changing the answer does not wake the node by itself. The action dispatched next makes the
    // node ask the kernel and switch its worker on.
    test.control->SetReady(true);
    test.node->Dispatch(NodeActions::CheckIfShouldProcess());
    Settle();
    EXPECT_EQ(test.Counts().records, 2u);

    // A stopped node does not ask its kernel, neither on request nor on new input.
    test.Stop();
    // Both counts are taken after the stop, so whatever the running phase and the stop itself
    // added does not blur the comparison.
    const uint64_t asked = test.Counts().shouldProcessCalls;
    const uint64_t passes = test.Counts().passes;
    test.node->Dispatch(NodeActions::CheckIfShouldProcess());
    // Covers the second way a node comes to ask its kernel: data turning up in its input, as
    // opposed to the explicit action just before.
    source.Push(MakeRecord(3));
    Settle();
    EXPECT_EQ(test.Counts().shouldProcessCalls, asked);
    EXPECT_EQ(test.Counts().passes, passes);
}

// The worker is registered by the first start, so a priority set earlier has no worker to act on
// yet and must be kept in the state. The record at the end shows that the worker still runs after
// both changes.
TEST_F(NodeTest, SetExecutionPriorityIsRecordedBeforeAndAfterTheFirstStart) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    NodeActions::SetExecutionPriority priority;
    priority.mPriority = 5;
    test.node->Dispatch(priority);
    EXPECT_EQ(test.node->GetState()->mExecutionPriority, 5u);

    test.Start();
    priority.mPriority = 9;
    test.node->Dispatch(priority);
    EXPECT_EQ(test.node->GetState()->mExecutionPriority, 9u);
    source.Push(MakeRecord(1));
    Settle();
    EXPECT_EQ(test.Counts().records, 1u);
}

// ---- connections

TEST_F(NodeTest, ReconnectingAnInputKeepsTheKernelsReader) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter first;
    PipeWriter second;
    test.node->ConnectInput(PipeReader(first), "in", 0);
    test.Start();
    first.Push(MakeRecord(1));
    Settle();

    // The node is executing, so this stops the kernel, detaches the pipe and starts the kernel
    // again.
    test.node->DisconnectInput("in", 0);
    EXPECT_TRUE(test.node->GetState()->mInputPorts.at("in").mAttachedIndexes.empty());
    first.Push(MakeRecord(2)); // no longer connected
    // This overload takes the port name and index as one Port value; the other connections in this
    // test pass them separately.
    test.node->ConnectInput(PipeReader(second), Port{"in", 0});
    second.Push(MakeRecord(3));
    Settle();

    // Record 1 came through the first pipe and record 3 through the second. Record 2 was pushed
    // into the first pipe after it was detached, so it must not turn up, not even after the new
    // connection.
    EXPECT_EQ(ValuesOf(test.control->TakeRecords()), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(test.node->GetState()->mInputPorts.at("in").mAttachedIndexes, (std::vector<uint64_t>{0}));
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Executing);
    // Stopped around each change and started again.
    EXPECT_EQ(test.Counts().startCalls, 3u);
    // The first connection was made before the start and adds nothing. The explicit start is one
    // start call; disconnecting and connecting each add one shutdown and one start, giving 3 and
    // 2.
    EXPECT_EQ(test.Counts().shutdownCalls, 2u);
}

// A connection change can move a node that is not executing between Invalid and Stopped, but it
// never starts it. Starting remains an explicit step even when the change has made the kernel
// valid.
TEST_F(NodeTest, ConnectingAStoppedNodeOnlyReevaluatesItsValidity) {
    struct Case {
        const char* name;
        NodeExecutionState initial;
        bool requireConnectedInputs;
        bool valid;
        NodeExecutionState after;
    };
    // In the first row the kernel is valid only while its input is connected, so the connection
    // itself lifts the node from Invalid to Stopped. In the second row the kernel says invalid in
    // any case, and connecting is merely the occasion on which the node asks it.
    const Case cases[] = {
        {"invalid until connected", NodeExecutionState::Invalid, true, true, NodeExecutionState::Stopped},
        {"stopped turns invalid", NodeExecutionState::Stopped, false, false, NodeExecutionState::Invalid},
        {"stopped stays stopped", NodeExecutionState::Stopped, false, true, NodeExecutionState::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = OneInput();
        options.initialState = c.initial;
        options.requireConnectedInputs = c.requireConnectedInputs;
        options.valid = c.valid;
        TestNode test(mInjector.Get(), options);
        PipeWriter source;
        test.node->ConnectInput(PipeReader(source), "in", 0);
        EXPECT_EQ(test.ExecutionState(), c.after);
        // With nothing running there is nothing to stop around the change, so the kernel sees
        // neither a shutdown nor a start.
        EXPECT_EQ(test.Counts().startCalls, 0u);
        EXPECT_EQ(test.Counts().shutdownCalls, 0u);
    }
}

TEST_F(NodeTest, ConnectOutputHandsOutTheOutputPipeWhichDisconnectOutputKeeps) {
    auto options = OneInput();
    options.outputPorts = {{"out", 1}};
    // The kernel passes the records it takes on to its output, so what arrives downstream shows
    // whether the output pipe still works.
    options.forward = true;
    TestNode test(mInjector.Get(), options);
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    // The returned reader is the consuming end of the port's pipe. The test keeps it for the whole
    // run and reads from it directly, without a second node.
    PipeReader downstream = test.node->ConnectOutput("out", 0);
    EXPECT_EQ(test.node->GetState()->mOutputPorts.at("out").mAttachedIndexes, (std::vector<uint64_t>{0}));
    test.Start();
    source.Push(MakeRecord(1));
    Settle();
    ASSERT_TRUE(downstream.HasData());
    EXPECT_EQ(ValueOf(downstream.Pop()), 1u);

    // Only frees the index in the port's state. The reader handed out before stays attached to the
    // pipe, so record 2 still reaches it below.
    test.node->DisconnectOutput("out", 0);
    EXPECT_TRUE(test.node->GetState()->mOutputPorts.at("out").mAttachedIndexes.empty());
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Executing);
    source.Push(MakeRecord(2));
    Settle();
    ASSERT_TRUE(downstream.HasData());
    EXPECT_EQ(ValueOf(downstream.Pop()), 2u);
}

TEST_F(NodeTest, RefusedConnectionChangesLeaveTheDockAlone) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter connected;
    test.node->ConnectInput(PipeReader(connected), "in", 0);
    // Each change gets the node and an unused pipe; the output cases ignore the pipe.
    struct Case {
        const char* name;
        std::function<void(Node&, PipeWriter&)> change;
        const char* error;
    };
    // The only input port has length 1, so index 1 is the first one out of range, and index 0 is
    // taken by the connection made above. OneInput declares no output port, which makes "out" as
    // unknown as "nope".
    const Case cases[] = {
        {"unknown input port", [](Node& node, PipeWriter& writer) { node.ConnectInput(PipeReader(writer), "nope", 0); },
         "specified port does not exist"},
        {"input index out of range",
         [](Node& node, PipeWriter& writer) { node.ConnectInput(PipeReader(writer), "in", 1); },
         "specified port index is out of range"},
        {"input index occupied", [](Node& node, PipeWriter& writer) { node.ConnectInput(PipeReader(writer), "in", 0); },
         "specified port index is already occupied"},
        {"unknown output port", [](Node& node, PipeWriter&) { node.ConnectOutput("out", 0); },
         "specified port does not exist"},
        {"unknown output port to disconnect", [](Node& node, PipeWriter&) { node.DisconnectOutput("nope", 0); },
         "specified port does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipe for each case, so no refusal can depend on what an earlier case did with its
        // pipe.
        PipeWriter refused;
        EXPECT_EQ(MessageOf<std::runtime_error>([&] { c.change(*test.node, refused); }), c.error);
    }
    // The connected source still feeds the node; the refused ones never reached the dock.
    EXPECT_EQ(test.node->GetState()->mInputPorts.at("in").mAttachedIndexes, (std::vector<uint64_t>{0}));
    test.Start();
    connected.Push(MakeRecord(7));
    Settle();
    EXPECT_EQ(ValuesOf(test.control->TakeRecords()), (std::vector<uint64_t>{7}));
}

// A kernel whose work runs on across a restart (a capture) is suspended around a change of its connections and
// started again, never shut down; when no start follows (the change left it invalid, or failed), it is shut down then;
// a stop of the node shuts it down at once. A kernel that keeps nothing is shut down by the suspension itself, once.
TEST_F(NodeTest, AConnectionChangeSuspendsAKernelThatKeepsItsWorkAndShutsItDownWhenNoStartFollows) {
    // The three counts cover the whole case, including the start made before the change.
    struct Case {
        const char* name;
        bool keepsWork;
        // What happens to the executing node. kResumeRefused: suspended by a stop that resumes, its start is then
        // refused because it turned invalid meanwhile, as a graph's resume can be.
        enum { kConnect, kTurnInvalid, kFail, kStop, kResumeRefused } change;
        NodeExecutionState after;
        uint64_t suspendCalls;
        uint64_t startCalls;
        uint64_t shutdownCalls;
    };
    // Worked through for "connected": the test's own start is 1, the change suspends once and
    // starts again, giving 2. A kernel that keeps its work ends with 0 shutdowns, one that keeps
    // nothing with 1 from the suspension. In the rows where no start follows both kinds end with
    // exactly 1, so a kernel already shut down by its suspension must not be shut down a second
    // time.
    const Case cases[] = {
        {"keeps its work: connected", true, Case::kConnect, NodeExecutionState::Executing, 1, 2, 0},
        {"keeps its work: left invalid", true, Case::kTurnInvalid, NodeExecutionState::Invalid, 1, 1, 1},
        {"keeps its work: the change fails", true, Case::kFail, NodeExecutionState::Stopped, 1, 1, 1},
        {"keeps its work: stopped", true, Case::kStop, NodeExecutionState::Stopped, 0, 1, 1},
        {"keeps its work: its resume refused", true, Case::kResumeRefused, NodeExecutionState::Invalid, 1, 1, 1},
        {"keeps nothing: connected", false, Case::kConnect, NodeExecutionState::Executing, 1, 2, 1},
        {"keeps nothing: left invalid", false, Case::kTurnInvalid, NodeExecutionState::Invalid, 1, 1, 1},
        {"keeps nothing: the change fails", false, Case::kFail, NodeExecutionState::Stopped, 1, 1, 1},
        {"keeps nothing: its resume refused", false, Case::kResumeRefused, NodeExecutionState::Invalid, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = OneInput();
        options.keepsWorkAcrossRestart = c.keepsWork;
        TestNode test(mInjector.Get(), options);
        // Started before the connection is made, so that the change meets an executing node; a
        // node that is not executing would not be suspended at all.
        test.Start();
        PipeWriter source;
        NodeActions::StoppedKernelAction invalidating;
        // Runs while the kernel is suspended. Validity is evaluated after the function, so the
        // node finds the kernel invalid and does not start it again.
        invalidating.mFunction = [&] { test.control->SetValid(false); };
        switch (c.change) {
            case Case::kConnect:
                test.node->ConnectInput(PipeReader(source), "in", 0);
                break;
            case Case::kTurnInvalid:
                test.node->Dispatch(invalidating);
                break;
            case Case::kFail:
                // The default action carries an empty function, and calling an empty std::function
                // throws. By then the kernel is already suspended, which makes this the case of a
                // change that fails halfway.
                EXPECT_THROW(test.node->Dispatch(NodeActions::StoppedKernelAction()), std::bad_function_call);
                break;
            case Case::kStop:
                test.Stop();
                break;
            case Case::kResumeRefused: {
                NodeActions::StopExecution suspend;
                // Announces that a start will follow, so the kernel is suspended and may keep its
                // work. Without the flag this would be the plain stop of the case above, which
                // shuts the kernel down at once.
                suspend.mResumes = true;
                test.node->Dispatch(suspend);
                // Turned invalid between the stop and the start. The refused start is then the
                // moment at which the kept work has to be given up, and the kernel is shut down.
                test.control->SetValid(false);
                EXPECT_EQ(MessageOf<std::runtime_error>([&] { test.node->Dispatch(NodeActions::StartExecution()); }),
                          kExecutingTransition);
                break;
            }
        }
        EXPECT_EQ(test.ExecutionState(), c.after);
        const auto counts = test.Counts();
        EXPECT_EQ(counts.suspendCalls, c.suspendCalls);
        EXPECT_EQ(counts.startCalls, c.startCalls);
        EXPECT_EQ(counts.shutdownCalls, c.shutdownCalls);
    }
}

// The node stops its kernel before it touches the connections, and an exception from the change
// skips the restart. A caller that catches the error has to start the node again itself.
TEST_F(NodeTest, ARefusedConnectionLeavesAnExecutingNodeStopped) {
    TestNode test(mInjector.Get(), OneInput());
    test.Start();
    // The port and the index exist but nothing was ever connected there, so the request passes
    // those checks and is refused only for the missing connection.
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { test.node->DisconnectInput("in", 0); }),
              "specified port index is not connected");
    // The stop that came before the refused change stays done.
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Stopped);
    EXPECT_EQ(test.Counts().shutdownCalls, 1u);
}

// ---- interfaces and converters

TEST_F(NodeTest, SetApiRefusesANullInterfaceWithoutDispatching) {
    TestNode test(mInjector.Get(), OneInput());
    // Held to compare the pointers afterwards: the same state object, not just an equal one, shows
    // that no action produced a new state.
    const auto before = test.node->GetState();
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { test.node->SetApi(nullptr, 0); }),
              "Cannot set Api to nullptr.  Use ClearApi instead.");
    EXPECT_EQ(test.node->GetState(), before);
    EXPECT_TRUE(test.control->GetApiEvents().empty());
    // Counted since construction, so besides the refused call it also shows that creating a node
    // does not ask the kernel for its validity.
    EXPECT_EQ(test.Counts().isValidCalls, 0u);
}

TEST_F(NodeTest, InterfacesChangeWithTheKernelStoppedAround) {
    auto options = OneInput();
    // The value of the interface this kernel offers to others. It differs from the 7 handed in
    // below, so offered and received interfaces cannot be mixed up.
    options.apiValue = 42;
    TestNode test(mInjector.Get(), options);
    test.Start();

    // The index is a slot on the receiving kernel, and clearing must name the same one. Each of
    // the two calls costs one shutdown and one start, hence 1 and 2 after the first and 2 and 3
    // after the second.
    test.node->SetApi(std::make_unique<TestKernel::Interface>(7), 1);
    EXPECT_EQ(test.Counts().shutdownCalls, 1u);
    EXPECT_EQ(test.Counts().startCalls, 2u);
    test.node->ClearApi(1);
    EXPECT_EQ(test.Counts().shutdownCalls, 2u);
    EXPECT_EQ(test.Counts().startCalls, 3u);
    // An event holds whether an interface was set or cleared, the index, and the value, which is 0
    // for a clear.
    EXPECT_EQ(test.control->GetApiEvents(), (std::vector<TestKernel::ApiEvent>{{true, 1, 7}, {false, 1, 0}}));
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Executing);

    // Reading the interface or the converters leaves the kernel running.
    const auto api = test.node->GetApi();
    // The node hands the interface out by its base type; the cast shows that it is the kernel's
    // own.
    const auto* offered = dynamic_cast<const TestKernel::Interface*>(api.get());
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(offered->mValue, 42);
    EXPECT_TRUE(test.node->GetConverters().empty());
    EXPECT_EQ(test.Counts().getApiCalls, 1u);
    EXPECT_EQ(test.Counts().getConvertersCalls, 1u);
    EXPECT_EQ(test.Counts().startCalls, 3u);
}

TEST_F(NodeTest, AKernelWithoutAnInterfaceOffersNone) {
    TestNode test(mInjector.Get(), OneInput());
    // No value was given in the options, so the kernel has nothing to offer, and the node reports
    // this as null instead of throwing.
    EXPECT_EQ(test.node->GetApi(), nullptr);
}

// ---- function and stopped-kernel actions

TEST_F(NodeTest, StoppedKernelActionStopsAndRestartsAnExecutingNode) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    test.Start();

    // Starts with a value the check below rejects, so a function that was never called fails the
    // test instead of passing unnoticed.
    NodeExecutionState inside = NodeExecutionState::Executing;
    TestKernel::Counts countsInside;
    NodeActions::StoppedKernelAction action;
    // Runs between the stop and the restart: at this point the kernel has been shut down once and
    // started only once. Reading the node's state from inside the running dispatch must work and
    // must already show Stopped.
    action.mFunction = [&] {
        inside = test.node->GetState()->mExecutionState;
        countsInside = test.Counts();
    };
    test.node->Dispatch(action);

    EXPECT_EQ(inside, NodeExecutionState::Stopped);
    EXPECT_EQ(countsInside.shutdownCalls, 1u);
    EXPECT_EQ(countsInside.startCalls, 1u);
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Executing);
    EXPECT_EQ(test.Counts().startCalls, 2u);
    // The restarted worker takes new input.
    source.Push(MakeRecord(1));
    Settle();
    EXPECT_EQ(test.Counts().records, 1u);
}

// The action restarts only what was executing before it. After the function the node asks for
// validity once more: an executing node returns to Executing or turns Invalid, any other ends as
// Stopped or Invalid without a single kernel call.
TEST_F(NodeTest, StoppedKernelActionSettlesTheStateByTheKernelsNewValidity) {
    struct Case {
        const char* name;
        NodeExecutionState initial;
        bool validBefore;
        bool start;
        bool validAfter;
        NodeExecutionState after;
        uint64_t startCalls;
        uint64_t shutdownCalls;
    };
    // Two rows traced: "executing, now invalid" has its initial start and the shutdown around the
    // function, 1 and 1, and no restart. "Invalid, now valid" ends in Stopped, not Executing,
    // since nobody had started it.
    const Case cases[] = {
        {"executing, still valid", NodeExecutionState::Stopped, true, true, true, NodeExecutionState::Executing, 2, 1},
        {"executing, now invalid", NodeExecutionState::Stopped, true, true, false, NodeExecutionState::Invalid, 1, 1},
        {"stopped, now invalid", NodeExecutionState::Stopped, true, false, false, NodeExecutionState::Invalid, 0, 0},
        {"stopped, still valid", NodeExecutionState::Stopped, true, false, true, NodeExecutionState::Stopped, 0, 0},
        {"invalid, now valid", NodeExecutionState::Invalid, false, false, true, NodeExecutionState::Stopped, 0, 0},
        {"invalid, still invalid", NodeExecutionState::Invalid, false, false, false, NodeExecutionState::Invalid, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = OneInput();
        options.initialState = c.initial;
        options.valid = c.validBefore;
        TestNode test(mInjector.Get(), options);
        if (c.start) {
            test.Start();
        }
        NodeActions::StoppedKernelAction action;
        // Flips the answer while the kernel is stopped, so the evaluation after the function is
        // the first to see the new value.
        action.mFunction = [&] { test.control->SetValid(c.validAfter); };
        test.node->Dispatch(action);
        EXPECT_EQ(test.ExecutionState(), c.after);
        EXPECT_EQ(test.Counts().startCalls, c.startCalls);
        EXPECT_EQ(test.Counts().shutdownCalls, c.shutdownCalls);
    }
}

TEST_F(NodeTest, StoppedKernelActionDispatchesItsInnerActionBeforeItsFunction) {
    TestNode test(mInjector.Get(), OneInput());
    NodeActions::SetName rename;
    rename.mName = "inner";
    std::string nameInside;
    NodeActions::StoppedKernelAction action;
    // A plain pointer to a local: the inner action must live until the dispatch returns. The
    // function can rely on its effect, here the new name, being in the state already.
    action.mAction = &rename;
    action.mFunction = [&] { nameInside = test.node->GetState()->mName; };
    test.node->Dispatch(action);
    EXPECT_EQ(nameInside, "inner");
}

TEST_F(NodeTest, FunctionActionRunsItsFunctionWithTheKernelRunning) {
    TestNode test(mInjector.Get(), OneInput());
    test.Start();
    // Starts as Invalid, which this node never is, so the check also proves that the function ran.
    NodeExecutionState inside = NodeExecutionState::Invalid;
    NodeActions::FunctionAction action;
    action.mFunction = [&] { inside = test.node->GetState()->mExecutionState; };
    // Unlike a stopped-kernel action this does not touch the kernel, so the function runs while a
    // pass may be under way and has to cope with that.
    test.node->Dispatch(action);
    EXPECT_EQ(inside, NodeExecutionState::Executing);
    EXPECT_EQ(test.Counts().shutdownCalls, 0u);
}

// The two actions differ in what a throwing function leaves behind. A function action had changed
// nothing, so the node goes on executing; a stopped-kernel action had already stopped the kernel
// and does not get as far as restarting it.
TEST_F(NodeTest, EmptyFunctionsThrowAfterTheStepsBeforeThem) {
    TestNode test(mInjector.Get(), OneInput());
    test.Start();
    EXPECT_THROW(test.node->Dispatch(NodeActions::FunctionAction()), std::bad_function_call);
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Executing);

    EXPECT_THROW(test.node->Dispatch(NodeActions::StoppedKernelAction()), std::bad_function_call);
    EXPECT_EQ(test.ExecutionState(), NodeExecutionState::Stopped);
    EXPECT_EQ(test.Counts().shutdownCalls, 1u);
}

// ---- memory accounting

TEST_F(NodeTest, KernelMemoryReachesTheNodeStateStepByStep) {
    TestNode test(mInjector.Get(), OneInput());
    // Figures reach the state through queued dispatches, so reading it straight after a report
    // could still show the previous one.
    const auto memory = [&] {
        Settle();
        return test.node->GetState()->mMemoryBytes;
    };
    // Reports are changes, not totals. Half a MiB, 524288 bytes, is too little to be passed on, so
    // the state keeps showing 0.
    test.control->ReportMemory(kOneMiB / 2);
    EXPECT_EQ(memory(), 0u);
    // Brings the total to 524288 + 524388 = 1048676 bytes. Now the state is updated, and with the
    // exact total including the odd 100 bytes, not with a figure rounded to whole steps.
    test.control->ReportMemory(kOneMiB / 2 + 100);
    EXPECT_EQ(memory(), static_cast<uint64_t>(kOneMiB + 100));
    test.control->ReportMemory(kOneMiB);
    EXPECT_EQ(memory(), static_cast<uint64_t>(2 * kOneMiB + 100));
    test.control->ReportMemory(-kOneMiB);
    EXPECT_EQ(memory(), static_cast<uint64_t>(kOneMiB + 100));
    // Takes away exactly the 1048676 bytes that are left, so the figure has to return to 0 without
    // a remainder.
    test.control->ReportMemory(-kOneMiB - 100);
    EXPECT_EQ(memory(), 0u);
}

TEST_F(NodeTest, QueuedInputBytesCountAsTheyArriveAndAsTheKernelTakesThem) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    // One pass per request: the pass withdraws its readiness and switches its own worker off.
    test.control->SetReady(false);
    // The override alone would not end the work: the worker stays on until the node asks again, so
    // the pass dispatches that request itself. The hook captures a plain pointer because it is
    // stored with the control it refers to, and an owning one could keep the control alive.
    test.control->SetExecuteHook([control = test.control.get()](Dispatcher& dispatcher) {
        control->SetReady(false);
        dispatcher.Dispatch(NodeActions::CheckIfShouldProcess());
    });
    const auto memory = [&] {
        Settle();
        return test.node->GetState()->mMemoryBytes;
    };
    // Needs a started node. Insists on exactly one additional pass, because the expected byte
    // counts below assume that the pop limit was applied once.
    const auto runOnePass = [&] {
        const uint64_t passes = test.Counts().passes;
        test.control->SetReady(true);
        test.node->Dispatch(NodeActions::CheckIfShouldProcess());
        Settle();
        EXPECT_EQ(test.Counts().passes, passes + 1);
        return test.node->GetState()->mMemoryBytes;
    };
    test.Start();
    // The limit is the number of records one pass may take. With 0 a pass runs and leaves the
    // input as it is, which separates the effect of a pass from the effect of taking records.
    test.control->SetPopLimit(0);
    // Each record moves the queued bytes by more than a pipe's band (2 MiB), so each shows at once.
    const auto record = std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(2 * kOneMiB));
    // Asked of the record instead of assuming the 2 MiB payload, as a record may count more than
    // its payload.
    const uint64_t recordBytes = record->GetMemoryBytes();
    // Counted as they arrive, before any pass.
    for (uint64_t i = 1; i <= 3; ++i) {
        // The same record object is pushed three times and counts in full each time: the figure
        // measures what is queued, not how much distinct memory lies behind it.
        source.Push(record);
        EXPECT_EQ(memory(), i * recordBytes);
    }
    EXPECT_EQ(test.Counts().passes, 0u);

    EXPECT_EQ(runOnePass(), 3 * recordBytes); // nothing taken, nothing changed
    test.control->SetPopLimit(1);
    // One of the three queued records was taken, which leaves two.
    EXPECT_EQ(runOnePass(), 2 * recordBytes);
    // The kernel's own bytes and the queued bytes add up in one total.
    test.control->ReportMemory(kOneMiB);
    EXPECT_EQ(memory(), 2 * recordBytes + kOneMiB);
    // In effect no limit: this pass takes both remaining records, so only the 1 MiB the kernel
    // reported for itself is left in the total.
    test.control->SetPopLimit(UINT64_MAX);
    EXPECT_EQ(runOnePass(), static_cast<uint64_t>(kOneMiB));
}

// A pipe hands its bytes on once they have moved by 2 MiB, so that a backlog swinging across a step boundary with every
// burst does not flip the state each time: the figure trails the queued bytes by less than that, and shows zero again
// once the kernel has taken them.
TEST_F(NodeTest, SmallRecordsShowWithinTwoMiBAndLeaveNothingBehind) {
    TestNode test(mInjector.Get(), OneInput());
    PipeWriter source;
    test.node->ConnectInput(PipeReader(source), "in", 0);
    // A third of a MiB is 349525 bytes, so one record is far below the 2 MiB band, while ten come
    // to 3495250 bytes and exceed it. The figure therefore has to move at least once during the
    // loop to stay within the bound.
    const auto record = std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(kOneMiB / 3));
    uint64_t queued = 0;
    for (int i = 0; i < 10; ++i) {
        source.Push(record);
        queued += record->GetMemoryBytes();
        Settle();
        const uint64_t shown = test.node->GetState()->mMemoryBytes;
        // Also guards the next line: the difference is unsigned and would wrap to a huge value if
        // more were shown than is queued.
        EXPECT_LE(shown, queued);
        EXPECT_LT(queued - shown, static_cast<uint64_t>(2 * kOneMiB));
    }
    // Not started until now, so the whole loop above measured the backlog of a node that has never
    // run.
    test.Start();
    Settle();
    EXPECT_EQ(test.Counts().records, 10u);
    // The band may delay a figure but must not leave a remainder: an emptied pipe reports zero
    // even if less than 2 MiB was left to take off.
    EXPECT_EQ(test.node->GetState()->mMemoryBytes, 0u);
}

// A consumer that does not take its input, stopped or stuck in a long pass, shows its backlog in its memory figure
// while the backlog grows, not once a pass ends.
TEST(NodeBacklogTest, AStoppedOrBusyConsumersBacklogShowsWhileItGrows) {
    // Each round builds its own pool, node and watchdog, so the held pass of the busy round cannot
    // affect the other.
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "busy");
        Watchdog watchdog(std::chrono::seconds(120), "NodeBacklogTest");
        // Two workers: one may be held in the busy consumer's pass while the other applies the figures.
        TestInjector injector(2);
        TestNode test(injector.Get(), OneInput());
        PipeWriter source;
        test.node->ConnectInput(PipeReader(source), "in", 0);
        // Tells the test that the consumer is inside its pass; the second latch keeps it there
        // until the backlog has been checked.
        std::latch passStarted(1);
        std::latch release(1);
        if (!stopped) {
            // Blocks the pass before it takes its records, and one of the two workers with it, so
            // everything pushed from now on stays queued.
            test.control->SetExecuteHook([&](Dispatcher&) {
                passStarted.count_down();
                release.wait();
            });
            test.Start();
            // A small record whose only purpose is to get the pass going. Its bytes are not added
            // to the expected backlog, which is one reason why the wait below asks for at least
            // that amount.
            source.Push(std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(16)));
            passStarted.wait();
        }
        // With 1 MiB of payload each, every second push moves the pipe by its 2 MiB band. The 16
        // records of a round are an even number, so each round ends with its whole backlog shown
        // and not with a last record still held back.
        const auto record = std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(kOneMiB));
        uint64_t queued = 0;
        for (int round = 1; round <= 4; ++round) {
            for (int i = 0; i < 16; ++i) {
                source.Push(record);
                queued += record->GetMemoryBytes();
            }
            // Waits for the state instead of draining the pool, which in the busy round cannot go
            // idle while its pass is held. Checking after each of the four rounds shows that the
            // figure follows the growth and does not just arrive at the end.
            EXPECT_TRUE(TestSupport::WaitForNodeState(
                *test.node, [&](const NodeState& state) { return state.mMemoryBytes >= queued; }))
                << "round " << round << ": " << test.node->GetState()->mMemoryBytes << " of " << queued;
        }
        // Four rounds of 16 records with 1 MiB of payload give 64 MiB as the lower bound.
        EXPECT_GE(test.node->GetState()->mMemoryBytes, 64u * kOneMiB);
        // Must come before the stop and the end of the node, since the held pass cannot finish
        // without it. In the stopped round nobody waits on the latch.
        release.count_down();
        if (!stopped) {
            // Once the pass goes on, it takes everything, and the figure comes back to zero.
            EXPECT_TRUE(TestSupport::WaitForNodeState(*test.node,
                                                      [](const NodeState& state) { return state.mMemoryBytes == 0; }));
            test.Stop();
        }
        // The hook refers to the two latches, and these are declared after the node's holder and
        // would be destroyed first. Ending the node here keeps them alive for as long as it can
        // run.
        test.node.reset();
    }
}

// Records pushed to an output port that no consumer reads stay queued for a consumer connected later, and count in
// the producer's memory figure meanwhile: never connected, and after the consumer went.
TEST_F(NodeTest, AnOutputBacklogNobodyReadsCountsUntilAConsumerTakesIt) {
    TestKernel::Options options;
    options.inputPorts = {{"in", 1}};
    options.outputPorts = {{"out", 1}};
    options.forward = true;
    TestNode producer(mInjector.Get(), options);
    PipeWriter source;
    producer.node->ConnectInput(PipeReader(source), "in", 0);
    producer.Start();
    // Pushed in even numbers below, 8 and 4, so that the backlog moves in whole 2 MiB bands and
    // the figures can be compared exactly.
    const auto record = std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(kOneMiB));
    const uint64_t recordBytes = record->GetMemoryBytes();
    const auto memory = [&] {
        Settle();
        return producer.node->GetState()->mMemoryBytes;
    };
    for (int i = 0; i < 8; ++i) {
        source.Push(record);
    }
    EXPECT_EQ(memory(), 8 * recordBytes); // taken from the input, held on the output
    EXPECT_EQ(producer.Counts().records, 8u);

    // A consumer connected later is handed the backlog, and the producer's figure drops.
    TestNode consumer(mInjector.Get(), OneInput());
    // The reader from the producer's output becomes the consumer's input, so both nodes share one
    // pipe. Its bytes count for one side at a time: the producer's figure falls to 0 and the
    // consumer shows all 8 records before it is even started.
    consumer.node->ConnectInput(producer.node->ConnectOutput("out", 0), "in", 0);
    EXPECT_EQ(memory(), 0u);
    EXPECT_EQ(consumer.node->GetState()->mMemoryBytes, 8 * recordBytes);
    consumer.Start();
    Settle();
    EXPECT_EQ(consumer.control->TakeRecords().size(), 8u);
    EXPECT_EQ(consumer.node->GetState()->mMemoryBytes, 0u);

    // With the consumer gone from the port, what follows piles up on the producer again.
    consumer.node->DisconnectInput("in", 0);
    // The producer is still executing and moves these to its output, so they leave its input
    // figure and return as output backlog: four records, with nothing left over from the first
    // eight.
    for (int i = 0; i < 4; ++i) {
        source.Push(record);
    }
    EXPECT_EQ(memory(), 4 * recordBytes);
    consumer.Stop();
    producer.Stop();
}

// Reports come from many threads, and each figure reaches the state later through the queue. If an
// older total were applied last, the state would go on showing memory that has already been given
// back.
TEST_F(NodeTest, ConcurrentMemoryReportsEndAtTheLatestTotal) {
    TestNode test(mInjector.Get(), OneInput());
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::latch ready(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Holds each thread until all eight are running, so that the reports really overlap.
            ready.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Every thread takes back what it adds, so the total lies between 0 and 8 MiB
                // throughout the 3200 reports and ends at 0 in whatever order they come.
                test.control->ReportMemory(kOneMiB);
                test.control->ReportMemory(-kOneMiB);
            }
        });
    }
    // Joined before settling: a thread still reporting could queue another figure after the pool
    // had been drained.
    for (auto& thread : threads) {
        thread.join();
    }
    Settle();
    // The last change brought the total back to 0, and no older total may be applied after it.
    EXPECT_EQ(test.node->GetState()->mMemoryBytes, 0u);
}

// ---- the memory reporter

// Records the totals queued into it; can hold a report inside the queueing.
class RecordingDispatcher : public Dispatcher {
public:
    // Waiting for a dispatch from within a report is not part of the reporter's contract, so a
    // direct dispatch fails the test without aborting it.
    void Dispatch(const Tervan::Redux::Action&) override { ADD_FAILURE() << "reports are only queued"; }

    // Accepts memory figures only; the reference cast throws on any other action. The callback
    // runs before the total is recorded and outside the lock, so a test can hold one report here
    // while Queued still works and the held total does not appear in it yet.
    std::future<void> DispatchAsync(std::unique_ptr<Tervan::Redux::Action> action) override {
        const uint64_t total = dynamic_cast<const NodeActions::SetMemoryBytes&>(*action).mMemoryBytes;
        if (mWhileQueueing) {
            mWhileQueueing(total);
        }
        {
            std::lock_guard lock(mMutex);
            mQueued.push_back(total);
        }
        // Returns a future that is already fulfilled, so nobody who waits for it can block.
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    }

    std::shared_ptr<const Tervan::Redux::State> GetState() const override { return mState; }

    // Returns a copy made under the lock, so the caller can compare it while reports continue.
    std::vector<uint64_t> Queued() const {
        std::lock_guard lock(mMutex);
        return mQueued;
    }

    // Set before the reports start.
    std::function<void(uint64_t total)> mWhileQueueing;

private:
    // A default state that never changes; recorded totals are not applied to it.
    const std::shared_ptr<const NodeState> mState = std::make_shared<NodeState>();
    mutable std::mutex mMutex; // guards mQueued; a leaf lock
    std::vector<uint64_t> mQueued;
};

TEST(NodeMemoryReporterTest, QueuesOnlyReportsNewerThanAnyBefore) {
    struct Report {
        uint64_t sequence;
        uint64_t total;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::vector<uint64_t> queued;
    };
    // The sequence decides, never the size of the total. In "gaps" 1 and 7 are queued, 3 is
    // dropped because 7 came before it, and 8 is queued although its total is 0. An equal sequence
    // counts as old, so of the two reports numbered 2 the first one stays.
    const Case cases[] = {
        {"in order", {{1, 10}, {2, 20}, {3, 30}}, {10, 20, 30}},
        {"an older one late", {{5, 500}, {4, 400}}, {500}},
        {"a repeated sequence", {{2, 20}, {2, 21}}, {20}},
        {"gaps", {{1, 10}, {7, 70}, {3, 30}, {8, 0}}, {10, 70, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reporter remembers the highest sequence it has seen, so each case needs a new one;
        // the 8 of the last case would otherwise block whatever is added after it.
        auto dispatcher = std::make_shared<RecordingDispatcher>();
        NodeMemoryReporter reporter(dispatcher);
        for (const auto& report : c.reports) {
            reporter.Report(report.sequence, report.total);
        }
        EXPECT_EQ(dispatcher->Queued(), c.queued);
    }
}

// Comparing sequences is not enough: if report 6 could be queued while 5 is between its check and
// the queue, the older total would end up last. The check and the queueing therefore have to form
// one step for all reporting threads.
TEST(NodeMemoryReporterTest, ANewerReportCannotOvertakeOneBeingQueued) {
    Watchdog watchdog(std::chrono::seconds(30), "ANewerReportCannotOvertakeOneBeingQueued");
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    std::latch entered(1);
    std::latch release(1);
    // Holds only the report with total 5; report 6 passes through, so once the first is released
    // nothing blocks the second.
    dispatcher->mWhileQueueing = [&](uint64_t total) {
        if (total == 5) {
            entered.count_down();
            release.wait();
        }
    };
    NodeMemoryReporter reporter(dispatcher);
    std::thread older([&] { reporter.Report(5, 5); });
    // Ensures that the older report is already inside the queueing before the thread with the
    // newer one is created.
    entered.wait();
    std::atomic<bool> newerDone{false};
    std::thread newer([&] {
        reporter.Report(6, 6);
        newerDone = true;
    });
    // The newer report has to wait for the held one, so its flag must stay false during this time.
    // The recorded order at the end is checked as well.
    EXPECT_TRUE(StaysFalseFor(newerDone, 50ms));
    // Has to come before the joins: the older thread waits on this latch, and the newer one waits
    // for the older.
    release.count_down();
    older.join();
    newer.join();
    EXPECT_EQ(dispatcher->Queued(), (std::vector<uint64_t>{5, 6}));
}

TEST(NodeMemoryReporterTest, AClosedReporterQueuesNothingAndLetsGoOfTheStore) {
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    NodeMemoryReporter reporter(dispatcher);
    reporter.Report(1, 10);
    reporter.Close();
    // Newer than the first report and still dropped: once closed, the reporter ignores what
    // arrives without throwing, so a late report from a kernel does no harm.
    reporter.Report(2, 20);
    EXPECT_EQ(dispatcher->Queued(), (std::vector<uint64_t>{10}));
    // Only the test's own pointer is left. The reporter still exists at this point, so it was
    // Close that gave up its reference, not the destructor; without that, a reporter could keep
    // the store alive.
    EXPECT_EQ(dispatcher.use_count(), 1);
}

} // namespace
