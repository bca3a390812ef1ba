#pragma once

// Drives one node kind's kernel directly, without a node or a worker, so that node kind suites run deterministically.

#include "graph/engine/Data.h"
#include "graph/engine/Port.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/state/NodeState.h"
#include "support/TestInjector.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/redux/ReduxStore.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// Owns a kernel with what a node would give it: its first state (from GetInitialState) in a real Redux store, a real
// pipe dock and the providers of a TestInjector. The constructor calls Initialize with a memory callback that keeps
// the running total and queues it into the store (SetMemoryBytes), as the node runtime does (without its 1 MiB step).
//
// The operations that a node runs inside its store's dispatch (IsValid, StartExecution, ShutdownExecution, SetApi,
// ClearApi, connection changes) run here inside a dispatch too, with the store's internal dispatcher, so a kernel can
// dispatch from them as it would in a graph. Passes run on the calling thread with the store's external dispatcher.
//
//     NodeHarness harness(std::make_unique<AnalogCreatorNode>());      // or NodeHarness("Tervan::Graph::...")
//     harness.AttachInput("in");
//     harness.AttachOutput("out", 0);
//     ASSERT_TRUE(harness.Start());
//     harness.Push(record);                                             // into "in" 0
//     harness.RunUntilIdle();
//     auto sent = harness.TakeOutput("out", 0);
//
// Not thread-safe itself, apart from Push, which other threads may call while a pass runs elsewhere.
class NodeHarness {
public:
    using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;

    // `extraProviders` are added to the injector after the standard ones (see TestInjector).
    explicit NodeHarness(std::unique_ptr<Tervan::Graph::Kernel> kernel,
                         size_t threads = 1,
                         const TestInjector::Providers& extraProviders = {});
    // Creates the kind through the kernel factory.
    explicit NodeHarness(const std::string& type,
                         size_t threads = 1,
                         const TestInjector::Providers& extraProviders = {});
    // Destroys the kernel first, then the dock and the store, then the pool.
    ~NodeHarness();

    NodeHarness(const NodeHarness&) = delete;
    NodeHarness& operator=(const NodeHarness&) = delete;

    Tervan::Graph::Kernel& GetKernel() { return *mKernel; }
    template <typename Kind>
    Kind& GetKernelAs() {
        return dynamic_cast<Kind&>(*mKernel);
    }

    // The record GetInitialState gave, as the store holds it first.
    const std::shared_ptr<const Tervan::Graph::NodeState>& GetInitialState() const { return mInitialState; }
    // The store's current state as its NodeState part, or as the kind's own class (null for another class).
    std::shared_ptr<const Tervan::Graph::NodeState> GetState() const;
    template <typename State>
    std::shared_ptr<const State> GetStateAs() const {
        return std::dynamic_pointer_cast<const State>(mStore.GetState());
    }
    // The compact JSON of the current state, through the converters of the kernel plus the plain node state's.
    std::string GetStateJson();

    Tervan::Redux::ReduxStore& GetStore() { return mStore; }
    // The external dispatcher that passes get.
    Dispatcher& GetDispatcher() { return *mDispatcher; }
    TestInjector& GetInjector() { return mInjector; }
    // A handle on the kernel's pipe dock.
    Tervan::Graph::InternalPipeDock& GetDock() { return mDock; }

    // Runs `function` inside a dispatch of the store with its internal dispatcher, as the node runs kernel operations.
    void RunInDispatch(const std::function<void(Dispatcher&)>& function);
    // Waits until every action queued into the store so far (DispatchAsync) has been applied.
    void WaitForQueuedActions();

    // Connection changes, done as a node does them: an executing kernel is suspended (Kernel::SuspendExecution), the
    // node state records the change (NodeActions::Connect / Disconnect, whose checks may throw), the dock is changed,
    // IsValid sets Stopped or Invalid, and a kernel that was executing and is still valid is started again (one that
    // kept its work across the suspension and is not is shut down). A refused change restarts a kernel that was
    // executing and rethrows.
    // An attached input gets a feeding pipe of the harness, written by Push.
    void AttachInput(const std::string& name, size_t index = 0);
    void DetachInput(const std::string& name, size_t index = 0);
    // An attached output gets a reader of the harness, read by TakeOutput; it stays after DetachOutput, as a
    // downstream node's would until it is disconnected.
    void AttachOutput(const std::string& name, size_t index = 0);
    void DetachOutput(const std::string& name, size_t index = 0);
    // The harness lets go of the output's reader, as the consumer of a removed pipe does, without telling the kernel
    // (a pass still running when a stopped graph loses the pipe): what it sends there waits in the output's own pipe.
    void DropOutputReader(const std::string& name, size_t index = 0);

    bool IsValid();
    // As the node starts: IsValid first; false leaves or puts the node Invalid and returns false without calling
    // StartExecution; true makes it Executing and calls StartExecution.
    bool Start();
    // Makes the node Stopped and calls ShutdownExecution.
    void Stop();

    void SetApi(std::unique_ptr<Tervan::Graph::Api> api, size_t index = 0);
    void ClearApi(size_t index = 0);

    // Pushes into the feeding pipe of an attached input; std::logic_error for an input never attached.
    void Push(std::shared_ptr<const Tervan::Graph::Data> record, const std::string& name = "in", size_t index = 0);

    // Whether the kernel's ShouldProcess says there is work for the dock's current input states.
    bool ShouldProcess();
    // One pass.
    void Execute();
    // Passes while ShouldProcess says there is work; returns their number. An exception from a pass ends the run and
    // reaches the caller. More than `maxPasses` passes throws std::runtime_error "node never went idle".
    size_t RunUntilIdle(size_t maxPasses = 1000000);

    // Hands each record the kernel sends on an attached output to `receive`, on the sending thread while it sends it
    // (TakeOutput then finds nothing), for as long as the registration lasts.
    Tervan::Graph::CallbackRegistration ReceiveOutput(
        const std::string& name, size_t index, std::function<void(std::shared_ptr<const Tervan::Graph::Data>)> receive);

    // A pass on another thread that pauses while it sends (the caller's ReceiveOutput hook counts `sending` down and
    // then waits for `release`), the consumer of output (name, index) replaced meanwhile on a third thread as a pipe
    // edit replaces it (the edit waits for the pass), and the pass let go once the edit is done or after about half a
    // second in which it would have been. Returns what the replaced consumer received.
    std::vector<std::shared_ptr<const Tervan::Graph::Data>> ReplaceConsumerWhileAPassSends(const std::string& name,
                                                                                           size_t index,
                                                                                           std::latch& sending,
                                                                                           std::latch& release);

    // Removes and returns what the kernel has sent on an attached output so far.
    std::vector<std::shared_ptr<const Tervan::Graph::Data>> TakeOutput(const std::string& name = "out",
                                                                       size_t index = 0);

    // The memory the kernel has reported through its callback: the running total and every change in order.
    int64_t GetMemoryTotal() const;
    std::vector<int64_t> GetMemoryChanges() const;
    // The bytes queued in the pipes of the kernel's dock (its inputs, and its outputs' own pipes, holds included), as
    // the node's runtime counts them in its memory figure beside what the callback reports.
    int64_t GetPipeBytes() const;

private:
    void Initialize();
    void ChangeConnection(const std::function<void(Dispatcher&)>& change);

    TestInjector mInjector;
    Tervan::Graph::InternalPipeDock mDock;
    Tervan::Redux::ReduxStore mStore;
    std::shared_ptr<Dispatcher> mDispatcher;
    std::map<Tervan::Graph::Port, Tervan::Graph::PipeWriter> mFeeders;
    std::map<Tervan::Graph::Port, Tervan::Graph::PipeReader> mOutputs;
    // Shared with the kernel's memory callback, which may outlive the harness.
    struct MemoryLog;
    std::shared_ptr<MemoryLog> mMemory;
    std::shared_ptr<const Tervan::Graph::NodeState> mInitialState;
    std::unique_ptr<Tervan::Graph::Kernel> mKernel;
};

} // namespace TestSupport
