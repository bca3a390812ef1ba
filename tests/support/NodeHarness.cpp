/*
 * Builds a store, a pipe dock and a memory log around one kernel and calls the kernel as a node
 * would. Operations that change the node travel as a function inside a HarnessCall action, which a
 * thunk runs with the dispatcher it is given; passes and pushes go straight to the kernel and the
 * pipes. Records enter through the writers in mFeeders and leave through the readers in mOutputs,
 * so a port has to be attached before it is used. Memory reports count at once in MemoryLog and
 * reach the store's state later, through a queued action.
 */
#include "support/NodeHarness.h"

#include "graph/engine/pipes/detail/PipeByteAccount.h"

#include "graph/actions/node/Connect.h"
#include "graph/actions/node/Disconnect.h"
#include "graph/actions/node/SetExecutionState.h"
#include "graph/actions/node/SetMemoryBytes.h"
#include "graph/engine/PortDirection.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace TestSupport {

using Tervan::Graph::Data;
using Tervan::Graph::Kernel;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::NodeState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::Port;
using Tervan::Graph::NodeActions::PortDirection;

namespace {

// Carries a function into the store's dispatch; the harness's thunk runs it with the internal dispatcher.
struct HarnessCall : public Tervan::Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    HarnessCall() : Action(TypeId()) {}
    std::function<void(NodeHarness::Dispatcher&)> mFunction;
};

TERVAN_DEFINE_TYPE_ID(HarnessCall, "TestSupport::NodeHarness::Call")

// Changes nothing; once it is applied, every action queued before it has been.
struct HarnessBarrier : public Tervan::Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    HarnessBarrier() : Action(TypeId()) {}
    bool Apply(Tervan::Redux::State&) const override { return true; }
};

TERVAN_DEFINE_TYPE_ID(HarnessBarrier, "TestSupport::NodeHarness::Barrier")

NodeExecutionState ExecutionStateOf(const NodeHarness::Dispatcher& dispatcher) {
    // The cast is to a reference, so a state that is not a NodeState throws std::bad_cast instead
    // of giving null.
    return dynamic_cast<const NodeState&>(*dispatcher.GetState()).mExecutionState;
}

void SetExecutionState(NodeHarness::Dispatcher& dispatcher, NodeExecutionState state) {
    Tervan::Graph::NodeActions::SetExecutionState action;
    action.mState = state;
    dispatcher.Dispatch(action);
}

template <typename ConnectionAction>
void RecordConnection(NodeHarness::Dispatcher& dispatcher,
                      PortDirection direction,
                      const std::string& name,
                      size_t index) {
    ConnectionAction action;
    action.mPortDirection = direction;
    action.mPortName = name;
    action.mIndex = index;
    dispatcher.Dispatch(action);
}

} // namespace

// The harness owns the log, while the kernel's callback and the dock's byte account hold it
// weakly: a report that comes after the harness is gone finds no log and is dropped.
struct NodeHarness::MemoryLog {
    // Guards every member. Held while queueing an update; otherwise a leaf lock.
    std::mutex mMutex;
    int64_t mTotal = 0;
    // Each reported delta as it came, even when several of them share one update of the state.
    std::vector<int64_t> mChanges;
    // An update of the state's figure is queued and has not read the total yet: the changes made meanwhile need no
    // update of their own. A node that counts every string it makes changes its figure far more often than the store
    // could apply a copy of its state for each.
    bool mUpdateQueued = false;
    std::weak_ptr<Dispatcher> mDispatcher;
    // What the dock's pipes hold, as its byte account hands it on.
    std::atomic<int64_t> mPipeBytes{0};
};

NodeHarness::NodeHarness(std::unique_ptr<Kernel> kernel, size_t threads, const TestInjector::Providers& extraProviders)
    : mInjector(threads, extraProviders), mMemory(std::make_shared<MemoryLog>()), mKernel(std::move(kernel)) {
    // Checked here because Initialize dereferences the kernel straight away.
    if (mKernel == nullptr) {
        throw std::logic_error("NodeHarness needs a kernel");
    }
    Initialize();
}

NodeHarness::NodeHarness(const std::string& type, size_t threads, const TestInjector::Providers& extraProviders)
    : NodeHarness(Tervan::Graph::KernelFactory().Create(type), threads, extraProviders) {}

// The kernel was given the store, a share of the dock and the injector, so it goes while all of
// them still stand. The log also lives past this body, so what the kernel reports while it is
// destroyed is still counted. The injector is declared first and is therefore destroyed last.
NodeHarness::~NodeHarness() {
    mKernel.reset();
    mOutputs.clear();
    mFeeders.clear();
    mDock = Tervan::Graph::InternalPipeDock();
    mDispatcher.reset();
    mStore = Tervan::Redux::ReduxStore();
}

void NodeHarness::Initialize() {
    // Every change of the pipes' bytes is handed on (a band of one byte).
    mDock = Tervan::Graph::InternalPipeDock(mInjector.Get(),
                                            std::make_shared<Tervan::Graph::Detail::PipeByteAccount>(
                                                1, [memory = std::weak_ptr<MemoryLog>(mMemory)](int64_t delta) {
                                                    if (const auto log = memory.lock()) {
                                                        // Kept apart from mTotal: neither GetMemoryTotal nor
                                                        // the figure sent to the state includes the pipes'
                                                        // bytes.
                                                        log->mPipeBytes.fetch_add(delta);
                                                    }
                                                }));
    auto initial = mKernel->GetInitialState();
    // Copied before the move into the store below, which gives up this local pointer.
    mInitialState = initial;
    mStore = Tervan::Redux::ReduxStore(std::move(initial), mInjector.Get());
    mDispatcher = mStore.GetDispatcher();
    // Set before the kernel receives its callback, so a report made during Kernel::Initialize can
    // already queue an update.
    mMemory->mDispatcher = mDispatcher;
    mStore.AddThunk(HarnessCall::TypeId(), [](Dispatcher& dispatcher, const Tervan::Redux::Action& action) {
        dynamic_cast<const HarnessCall&>(action).mFunction(dispatcher);
    });

    Kernel::Configuration configuration;
    configuration.memoryCallback = [memory = std::weak_ptr<MemoryLog>(mMemory)](int64_t delta) {
        const auto log = memory.lock();
        if (log == nullptr) {
            return;
        }
        std::lock_guard lock(log->mMutex);
        // Reports of 100 and then 50 before the queued update runs leave both in mChanges but
        // cause a single update, which writes 150.
        log->mTotal += delta;
        log->mChanges.push_back(delta);
        if (log->mUpdateQueued) {
            return;
        }
        if (const auto dispatcher = log->mDispatcher.lock()) {
            // Only queued, as the node runtime does: the caller may hold locks a dispatch would need. The update
            // takes the total when it runs, so the state ends with the last one.
            auto update = std::make_unique<HarnessCall>();
            update->mFunction = [memory](Dispatcher& inDispatch) {
                const auto current = memory.lock();
                if (current == nullptr) {
                    return;
                }
                Tervan::Graph::NodeActions::SetMemoryBytes action;
                {
                    // The total is read and the flag cleared under one lock. A report made after
                    // this point sees the flag down and queues its own update; were the flag
                    // cleared after the dispatch, a report in between would not reach the state
                    // until the next one. The lock is released before dispatching, so that code
                    // run by the dispatch can report memory itself.
                    std::lock_guard lock(current->mMutex);
                    action.mMemoryBytes = static_cast<uint64_t>(current->mTotal);
                    current->mUpdateQueued = false;
                }
                inDispatch.Dispatch(action);
            };
            // Set while the lock is still held, so an update that starts at once on another thread
            // waits to clear it until this call is done. Without a dispatcher the flag stays down
            // and the log alone records the change.
            log->mUpdateQueued = true;
            dispatcher->DispatchAsync(std::move(update));
        }
    };
    mKernel->Initialize(mStore, mDock.Share(), mInjector.Get(), configuration);
}

std::shared_ptr<const NodeState> NodeHarness::GetState() const {
    return std::dynamic_pointer_cast<const NodeState>(mStore.GetState());
}

std::string NodeHarness::GetStateJson() {
    Tervan::ConverterRegistry registry;
    registry.AddConverter(std::make_unique<Tervan::Graph::NodeStateJsonConverter>());
    std::vector<std::unique_ptr<Tervan::Converter>> converters;
    RunInDispatch([&](Dispatcher&) { converters = mKernel->GetConverters(); });
    registry.AddConverters(std::move(converters));
    const auto document = registry.ToJson(*mStore.GetState());
    return Tervan::JsonToString(document, false);
}

// Callers capture locals by reference and read them right after the call, so this relies on the
// blocking Dispatch, not on DispatchAsync.
void NodeHarness::RunInDispatch(const std::function<void(Dispatcher&)>& function) {
    HarnessCall call;
    call.mFunction = function;
    mStore.Dispatch(call);
}

// Needed before a test reads the memory figure from the state, since that figure arrives through
// the queue; GetMemoryTotal is current without it.
void NodeHarness::WaitForQueuedActions() {
    mStore.DispatchAsync(std::make_unique<HarnessBarrier>()).get();
}

// Carries every change that can alter the kernel's validity, SetApi and ClearApi included. For
// example, an executing node that loses an input it needs goes to Stopped and is suspended, the
// input is removed, IsValid gives false, the state becomes Invalid, and ShutdownExecution follows
// if the suspension returned true.
void NodeHarness::ChangeConnection(const std::function<void(Dispatcher&)>& change) {
    RunInDispatch([&](Dispatcher& dispatcher) {
        const bool wasExecuting = ExecutionStateOf(dispatcher) == NodeExecutionState::Executing;
        // Suspended for the start that follows; shut down when none does.
        bool suspended = false;
        if (wasExecuting) {
            SetExecutionState(dispatcher, NodeExecutionState::Stopped);
            suspended = mKernel->SuspendExecution(dispatcher);
        }
        try {
            change(dispatcher);
        } catch (...) {
            // A refused change leaves the node as it was.
            if (wasExecuting) {
                // Restarted without asking IsValid, since the node was executing before the
                // change. Nothing that the change did before it threw is undone here, so the
                // changes dispatch their action, the step that may refuse, first.
                SetExecutionState(dispatcher, NodeExecutionState::Executing);
                mKernel->StartExecution(dispatcher);
            }
            throw;
        }
        const bool valid = mKernel->IsValid(dispatcher);
        // Also applies to a node that was not executing: an Invalid one that gains its missing
        // connection becomes Stopped, and is not started.
        SetExecutionState(dispatcher, valid ? NodeExecutionState::Stopped : NodeExecutionState::Invalid);
        if (wasExecuting && valid) {
            SetExecutionState(dispatcher, NodeExecutionState::Executing);
            mKernel->StartExecution(dispatcher);
        } else if (suspended) {
            mKernel->ShutdownExecution(dispatcher);
        }
    });
}

void NodeHarness::AttachInput(const std::string& name, size_t index) {
    ChangeConnection([&](Dispatcher& dispatcher) {
        // Recorded before the dock is touched, so a refused connection leaves the pipes and
        // mFeeders as they were.
        RecordConnection<Tervan::Graph::NodeActions::Connect>(dispatcher, PortDirection::Input, name, index);
        PipeWriter feeder;
        // The dock gets the reading end and the harness keeps the writer, which is what Push looks
        // up.
        mDock.ConnectInput(PipeReader(feeder), name, index);
        mFeeders.insert_or_assign(Port{name, index}, std::move(feeder));
    });
}

void NodeHarness::DetachInput(const std::string& name, size_t index) {
    ChangeConnection([&](Dispatcher& dispatcher) {
        RecordConnection<Tervan::Graph::NodeActions::Disconnect>(dispatcher, PortDirection::Input, name, index);
        mDock.DisconnectInput(name, index);
        // From here on Push to this port throws, as for a port that was never attached.
        mFeeders.erase(Port{name, index});
    });
}

void NodeHarness::AttachOutput(const std::string& name, size_t index) {
    ChangeConnection([&](Dispatcher& dispatcher) {
        RecordConnection<Tervan::Graph::NodeActions::Connect>(dispatcher, PortDirection::Output, name, index);
        const Port port{name, index};
        // A reader kept from an earlier attachment is used again, with whatever still waits in it.
        // A new one is taken from the dock only the first time or after DropOutputReader.
        if (!mOutputs.contains(port)) {
            mOutputs.emplace(port, mDock.GetOutputReader(name, index));
        }
    });
}

void NodeHarness::DetachOutput(const std::string& name, size_t index) {
    ChangeConnection([&](Dispatcher& dispatcher) {
        // Changes the node's state alone; the dock and the harness's reader are left as they are,
        // so TakeOutput still works afterwards.
        RecordConnection<Tervan::Graph::NodeActions::Disconnect>(dispatcher, PortDirection::Output, name, index);
    });
}

void NodeHarness::DropOutputReader(const std::string& name, size_t index) {
    mOutputs.erase(Port{name, index});
}

bool NodeHarness::IsValid() {
    bool valid = false;
    RunInDispatch([&](Dispatcher& dispatcher) { valid = mKernel->IsValid(dispatcher); });
    return valid;
}

bool NodeHarness::Start() {
    bool valid = false;
    RunInDispatch([&](Dispatcher& dispatcher) {
        const NodeExecutionState current = ExecutionStateOf(dispatcher);
        valid = mKernel->IsValid(dispatcher);
        if (!valid) {
            if (current != NodeExecutionState::Invalid) {
                // Both branches pass through Stopped, so the state never steps directly between
                // Executing and Invalid. A node that is already Invalid gets no action at all.
                SetExecutionState(dispatcher, NodeExecutionState::Stopped);
                SetExecutionState(dispatcher, NodeExecutionState::Invalid);
            }
            return;
        }
        if (current == NodeExecutionState::Invalid) {
            SetExecutionState(dispatcher, NodeExecutionState::Stopped);
        }
        // Dispatched before StartExecution, so a kernel that looks at the state while starting
        // finds itself Executing.
        SetExecutionState(dispatcher, NodeExecutionState::Executing);
        mKernel->StartExecution(dispatcher);
    });
    return valid;
}

void NodeHarness::Stop() {
    RunInDispatch([&](Dispatcher& dispatcher) {
        SetExecutionState(dispatcher, NodeExecutionState::Stopped);
        mKernel->ShutdownExecution(dispatcher);
    });
}

void NodeHarness::SetApi(std::unique_ptr<Tervan::Graph::Api> api, size_t index) {
    // Goes the way of a connection change because an Api can decide whether the kernel is valid:
    // an executing kernel is suspended, checked again and restarted around it.
    ChangeConnection([&](Dispatcher&) { mKernel->SetApi(std::move(api), index); });
}

void NodeHarness::ClearApi(size_t index) {
    ChangeConnection([&](Dispatcher&) { mKernel->ClearApi(index); });
}

void NodeHarness::Push(std::shared_ptr<const Data> record, const std::string& name, size_t index) {
    // Looks the feeder up without changing the map, which lets other threads push during a pass.
    // Attaching or detaching an input does change the map and must not overlap with a push.
    const auto feeder = mFeeders.find(Port{name, index});
    if (feeder == mFeeders.end()) {
        throw std::logic_error("NodeHarness: input " + name + " " + std::to_string(index) + " is not attached");
    }
    feeder->second.Push(std::move(record));
}

bool NodeHarness::ShouldProcess() {
    return mKernel->ShouldProcess(mDock.GetPipeStates());
}

void NodeHarness::Execute() {
    mKernel->Execute(*mDispatcher);
}

size_t NodeHarness::RunUntilIdle(size_t maxPasses) {
    size_t passes = 0;
    while (ShouldProcess()) {
        // Tested only when there is still work: with a limit of 3, a kernel that goes idle after
        // its third pass returns 3, and one that wants a fourth throws.
        if (passes == maxPasses) {
            throw std::runtime_error("node never went idle");
        }
        ++passes;
        Execute();
    }
    return passes;
}

Tervan::Graph::CallbackRegistration NodeHarness::ReceiveOutput(
    const std::string& name, size_t index, std::function<void(std::shared_ptr<const Data>)> receive) {
    const auto output = mOutputs.find(Port{name, index});
    if (output == mOutputs.end()) {
        throw std::logic_error("NodeHarness: output " + name + " " + std::to_string(index) + " is not attached");
    }
    // The callback keeps this reference. Other outputs may come and go, as map elements stay in
    // place, but DropOutputReader on this port destroys the reader, so the registration has to be
    // released before that.
    PipeReader& reader = output->second;
    return reader.RegisterDataCallback([&reader, receive = std::move(receive)](Tervan::Graph::WorkingToken) {
        // Drains the pipe on each call, so records that piled up are all delivered and a call that
        // finds nothing does no harm.
        while (auto record = reader.TryPop()) {
            receive(std::move(record));
        }
    });
}

std::vector<std::shared_ptr<const Data>> NodeHarness::TakeOutput(const std::string& name, size_t index) {
    const auto output = mOutputs.find(Port{name, index});
    if (output == mOutputs.end()) {
        throw std::logic_error("NodeHarness: output " + name + " " + std::to_string(index) + " is not attached");
    }
    std::vector<std::shared_ptr<const Data>> records;
    // Stops at the first moment the pipe is empty; an output with nothing sent gives an empty
    // vector.
    while (output->second.HasData()) {
        records.push_back(output->second.Pop());
    }
    return records;
}

int64_t NodeHarness::GetMemoryTotal() const {
    std::lock_guard lock(mMemory->mMutex);
    return mMemory->mTotal;
}

std::vector<std::shared_ptr<const Tervan::Graph::Data>> NodeHarness::ReplaceConsumerWhileAPassSends(
    const std::string& name, size_t index, std::latch& sending, std::latch& release) {
    // An exception that leaves Execute on this thread ends the program, so the pass must not
    // throw. It must also reach the caller's hook, or the wait on the next line never returns.
    std::thread pass([&] { Execute(); });
    sending.wait();
    std::atomic<bool> edited{false};
    std::vector<std::shared_ptr<const Tervan::Graph::Data>> first;
    std::thread edit([&] {
        // Takes what the old reader holds before dropping it, and drops it before attaching again;
        // otherwise AttachOutput would find the old reader and keep it.
        DetachOutput(name, index);
        first = TakeOutput(name, index);
        DropOutputReader(name, index);
        AttachOutput(name, index);
        edited.store(true);
    });
    // At most 50 waits of 10 ms. The limit matters when the edit itself waits for the pass: the
    // pass cannot end before the release below, so waiting for the edit without a limit would
    // block both for good.
    for (int wait = 0; wait < 50 && !edited.load(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    release.count_down();
    pass.join();
    // The edit thread writes the result, so it is read only after this join.
    edit.join();
    return first;
}

int64_t NodeHarness::GetPipeBytes() const {
    return mMemory->mPipeBytes.load();
}

std::vector<int64_t> NodeHarness::GetMemoryChanges() const {
    std::lock_guard lock(mMemory->mMutex);
    return mMemory->mChanges;
}

} // namespace TestSupport
