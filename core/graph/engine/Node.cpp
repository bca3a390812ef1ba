// The node runtime: a kernel with its store, pipe dock, worker and memory accounting.

#include "graph/engine/Node.h"

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/node/Connect.h"
#include "graph/actions/node/Disconnect.h"
#include "graph/actions/node/FunctionAction.h"
#include "graph/actions/node/SetExecutionPriority.h"
#include "graph/actions/node/SetExecutionPriorityPrivate.h"
#include "graph/actions/node/SetExecutionState.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/actions/node/StoppedKernelAction.h"
#include "graph/engine/PortDirection.h"
#include "graph/engine/execution/KernelExecutor.h"
#include "graph/engine/execution/KernelExecutorProvider.h"
#include "graph/engine/execution/KernelWorkerHandle.h"
#include "graph/engine/memory/MemoryManager.h"
#include "graph/engine/memory/MemoryManagerProvider.h"
#include "graph/engine/memory/MemoryTrigger.h"
#include "graph/engine/memory/detail/NodeMemoryReporter.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/detail/PipeByteAccount.h"
#include "graph/state/NodeCategory.h"
#include "graph/state/NodeExecutionState.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/sync/LockRank.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

namespace Detail {

namespace {

using Dispatcher = Redux::ReduxStore::Dispatcher;

// The memory total reaches the node state only when it moves into another step of this size.
constexpr int64_t kMemoryStep = 1048576;
// A pipe of the dock hands its queued bytes on to the total once they have moved this far, or it has emptied.
constexpr uint64_t kPipeByteBand = 2 * kMemoryStep;

NodeExecutionState ExecutionStateOf(const Dispatcher& dispatcher) {
    return dynamic_cast<const NodeState&>(*dispatcher.GetState()).mExecutionState;
}

void DispatchExecutionState(Dispatcher& dispatcher, NodeExecutionState state) {
    NodeActions::SetExecutionState action;
    action.mState = state;
    dispatcher.Dispatch(action);
}

} // namespace

class NodeInternals {
public:
    NodeInternals(DependencyInjector injector, std::unique_ptr<Kernel> kernel);
    ~NodeInternals();

    NodeInternals(const NodeInternals&) = delete;
    NodeInternals& operator=(const NodeInternals&) = delete;

    void Dispatch(const Redux::Action& action) { mStore.Dispatch(action); }
    bool DispatchAndTellIfHandled(const Redux::Action& action) { return mStore.DispatchAndTellIfHandled(action); }
    TypeId GetKind() const { return mKind; }
    std::shared_ptr<const NodeState> GetState() const {
        return std::dynamic_pointer_cast<const NodeState>(mStore.GetState());
    }
    CallbackRegistration Subscribe(std::function<void(WorkingToken)> subscriber) {
        return mStore.Subscribe(std::move(subscriber));
    }

    void ConnectInput(PipeReader&& reader, const std::string& portName, size_t index);
    PipeReader ConnectOutput(const std::string& portName, size_t index, std::optional<PipeConsumer> consumer);
    void DisconnectInput(const std::string& portName, size_t index);
    void DisconnectOutput(const std::string& portName, size_t index);
    std::unique_ptr<Api> GetApi();
    void SetApi(std::unique_ptr<Api> api, size_t index);
    void ClearApi(size_t index);
    std::vector<std::unique_ptr<Converter>> GetConverters();

private:
    void RegisterThunks();
    // Starts the kernel, then registers the worker (first start) and switches it by the should-process flag.
    void StartKernelExecution(Dispatcher& dispatcher);

    void StartExecutionThunk(Dispatcher& dispatcher);
    void StopExecutionThunk(Dispatcher& dispatcher, const Redux::Action& action);
    // Shuts the kernel down after all when it was suspended for a restart that did not come.
    void ShutDownSuspendedKernel(Dispatcher& dispatcher);
    void SetExecutionPriorityThunk(Dispatcher& dispatcher, const Redux::Action& action);
    void StoppedKernelActionThunk(Dispatcher& dispatcher, const Redux::Action& action);
    void CheckIfShouldProcessThunk();

    // Sets the should-process flag from `states` (false while stopped) and switches the worker accordingly: disabled
    // while stopped, else enabled and, without work, parked until new input or a new answer wakes it. Runs under the
    // dispatch lock.
    void ApplyShouldProcess(std::map<Port, PipeState> states);
    // Switches the worker by the should-process flag; `states` (the current ones) serve to decide how it may be woken
    // when it parks.
    void SwitchWorker(std::map<Port, PipeState> states);
    // Whether data arriving on any one input alone would give the kernel work: then a pipe turning non-empty may wake
    // the parked worker directly. Asks the kernel with each input in turn marked as holding data, in `states` itself,
    // which it leaves as it found them. Runs under the dispatch lock.
    bool EveryInputWakes(std::map<Port, PipeState>& states) const;
    // The worker: one pass of the kernel, after which a worker whose inputs are all empty asks whether to park.
    void RunPass();
    // Called by the dock with every publication of the input pipe states.
    void OnPipeStates();
    // Asks the kernel again, under the dispatch lock and with the current pipe states, and switches the worker.
    void ReapplyShouldProcess();
    // Called on the pushing thread when an input pipe turns non-empty.
    void OnInputFilled();

    // Runs `function` under the dispatch lock, with the kernel running on.
    void RunInDispatch(std::function<void()> function);
    // Runs `inner` (when not null) and `function` under the dispatch lock, with the kernel stopped around them.
    void RunWithKernelStopped(const Redux::Action* inner, std::function<void()> function);

    DependencyInjector mInjector;
    std::shared_ptr<MemoryTrigger> mMemoryTrigger;
    // Shared with the trigger's callback, which may outlive this node; it stands for the highest sequence seen.
    std::shared_ptr<NodeMemoryReporter> mMemoryReporter;
    Redux::ReduxStore mStore;
    std::shared_ptr<Dispatcher> mDispatcher;
    std::unique_ptr<Kernel> mKernel;
    // The kernel's type id, kept beyond the kernel, which goes first at the teardown.
    TypeId mKind;
    std::shared_ptr<KernelExecutor> mKernelExecutor;
    InternalPipeDock mDock;
    // The fields below up to mClosed are touched only under the store's dispatch lock.
    // Set from a stop until the next start: ShouldProcess is then not consulted and the node never asks for work.
    bool mStopped = false;
    // Set while the kernel is suspended for a restart (Kernel::SuspendExecution): cleared by the start that follows,
    // or by the shutdown that takes the start's place.
    bool mSuspended = false;
    // Registered at the first start, kept for the node's life; taken out under the dispatch lock at teardown.
    std::unique_ptr<KernelWorkerHandle> mWorker;
    // The last answer used to switch the worker.
    bool mShouldProcess = false;
    // Whether input arriving may wake the parked worker without asking the kernel (see EveryInputWakes); decided under
    // the dispatch lock each time the worker parks, read by OnInputFilled.
    std::atomic<bool> mWakesOnInput{false};
    // mWorker, for OnInputFilled, which runs without the dispatch lock: set once after the first registration, and
    // used only while mInputFillRegistration lasts (the teardown releases that first).
    std::atomic<KernelWorkerHandle*> mWakeTarget{nullptr};
    // Set when the teardown has begun. A pass, or an action queued earlier, may still dispatch into the store: the
    // execution thunks and stopped-kernel actions then do nothing, so that no worker comes back and the kernel is not
    // called while it is being destroyed. Shared with the thunks, which may run after the node is gone: a kernel may
    // keep a dispatcher of the store, and a queued dispatch holds the store while it runs.
    const std::shared_ptr<bool> mClosed = std::make_shared<bool>(false);
    CallbackRegistration mPipeStateRegistration;
    CallbackRegistration mInputFillRegistration;
};

NodeInternals::NodeInternals(DependencyInjector injector, std::unique_ptr<Kernel> kernel)
    : mInjector(std::move(injector)), mKernel(std::move(kernel)) {
    TERVAN_ASSERT(mKernel != nullptr);
    mKind = mKernel->GetTypeId();

    // A graph dispatches into its children's stores under its own dispatch lock, so its store ranks first.
    std::shared_ptr<NodeState> initialState = mKernel->GetInitialState();
    const LockRank dispatchRank = initialState != nullptr && initialState->mCategory == NodeCategory::Graph
                                      ? LockRank::kGraphStoreDispatch
                                      : LockRank::kNodeStoreDispatch;
    mStore = Redux::ReduxStore(std::move(initialState), mInjector, dispatchRank);
    mDispatcher = mStore.GetDispatcher();

    mMemoryReporter = std::make_shared<NodeMemoryReporter>(mDispatcher);
    MemoryTrigger::Configuration trigger;
    trigger.mCallback = [reporter = mMemoryReporter](const MemoryTrigger&, uint64_t sequence, uint64_t total) {
        reporter->Report(sequence, total);
    };
    trigger.mStep = kMemoryStep;
    mMemoryTrigger =
        RequireProvider<MemoryManagerProvider>(mInjector)->GetMemoryManager()->CreateMemoryTrigger(trigger);

    // Kernels may hand the callback on to work that outlives the node, and pipes of the dock may outlive it in a
    // consumer's reader; both count only while the trigger exists.
    const auto addToTrigger = [trigger = std::weak_ptr<MemoryTrigger>(mMemoryTrigger)](int64_t delta) {
        if (const auto memoryTrigger = trigger.lock()) {
            memoryTrigger->Add(delta);
        }
    };
    // The dock's pipes carry the bytes queued in them into the figure as they change.
    mDock = InternalPipeDock(mInjector, std::make_shared<PipeByteAccount>(kPipeByteBand, addToTrigger));

    Kernel::Configuration configuration;
    configuration.memoryCallback = addToTrigger;
    mKernel->Initialize(mStore, mDock.Share(), mInjector, configuration);

    mKernelExecutor = RequireProvider<KernelExecutorProvider>(mInjector)->GetKernelExecutor();

    RegisterThunks();

    // The token goes when the callback returns, after the dispatch: the dock then knows that the node has taken
    // these states into account.
    mPipeStateRegistration =
        mDock.RegisterPipeStateCallback([this](WorkingToken, const std::map<Port, PipeState>&) { OnPipeStates(); });
    mInputFillRegistration = mDock.RegisterInputFillCallback([this](WorkingToken) { OnInputFilled(); });
}

NodeInternals::~NodeInternals() {
    // Waits for running callbacks; the pipe-state callback dispatches into the store: never under the dispatch lock.
    mInputFillRegistration.Reset();
    mWakeTarget.store(nullptr);
    mPipeStateRegistration.Reset();

    // The worker handle is taken out under the dispatch lock, since a pass may be dispatching actions whose thunks
    // use it; it is destroyed outside, since that waits for the running pass, which may need the lock.
    std::unique_ptr<KernelWorkerHandle> worker;
    NodeActions::FunctionAction close;
    close.mFunction = [this, &worker] {
        *mClosed = true;
        worker = std::move(mWorker);
    };
    mStore.Dispatch(close);
    worker.reset();

    mDock = InternalPipeDock();
    mKernelExecutor.reset();
    mKernel.reset();
    mMemoryReporter->Close();
    mDispatcher.reset();
    mStore = Redux::ReduxStore();
    mMemoryTrigger.reset();
    mInjector = DependencyInjector();
}

void NodeInternals::RegisterThunks() {
    // The node's own thunks reach it only until the teardown closes it; after that the store may still apply actions.
    const auto add = [this](TypeId actionType, std::function<void(Dispatcher&, const Redux::Action&)> thunk) {
        mStore.AddThunk(actionType, [closed = mClosed, thunk = std::move(thunk)](Dispatcher& dispatcher,
                                                                                 const Redux::Action& action) {
            if (!*closed) {
                thunk(dispatcher, action);
            }
        });
    };
    add(NodeActions::StartExecution::TypeId(),
        [this](Dispatcher& dispatcher, const Redux::Action&) { StartExecutionThunk(dispatcher); });
    add(NodeActions::StopExecution::TypeId(),
        [this](Dispatcher& dispatcher, const Redux::Action& action) { StopExecutionThunk(dispatcher, action); });
    add(NodeActions::SetExecutionPriority::TypeId(),
        [this](Dispatcher& dispatcher, const Redux::Action& action) { SetExecutionPriorityThunk(dispatcher, action); });
    add(NodeActions::StoppedKernelAction::TypeId(),
        [this](Dispatcher& dispatcher, const Redux::Action& action) { StoppedKernelActionThunk(dispatcher, action); });
    add(NodeActions::CheckIfShouldProcess::TypeId(),
        [this](Dispatcher&, const Redux::Action&) { CheckIfShouldProcessThunk(); });
    // Runs after the teardown has begun as well, without the node: the function is the sender's own work.
    mStore.AddThunk(NodeActions::FunctionAction::TypeId(), [](Dispatcher&, const Redux::Action& action) {
        dynamic_cast<const NodeActions::FunctionAction&>(action).mFunction();
    });
}

void NodeInternals::StartExecutionThunk(Dispatcher& dispatcher) {
    const bool wasStopped = std::exchange(mStopped, false);
    NodeExecutionState current = NodeExecutionState::Stopped;
    try {
        current = ExecutionStateOf(dispatcher);
        const bool valid = mKernel->IsValid(dispatcher);
        // IsValid may have stopped the node through a nested dispatch.
        mShouldProcess = !mStopped && mKernel->ShouldProcess(mDock.GetPipeStates());
        if (current == NodeExecutionState::Stopped && !valid) {
            DispatchExecutionState(dispatcher, NodeExecutionState::Invalid);
        } else if (current == NodeExecutionState::Invalid && valid) {
            DispatchExecutionState(dispatcher, NodeExecutionState::Stopped);
        }
        // Refused for a node that is (still) Invalid.
        DispatchExecutionState(dispatcher, NodeExecutionState::Executing);
    } catch (...) {
        // A node that did not start stays as stopped as it was, so that no later publication enables its worker; a
        // kernel suspended for this start is shut down, as the stop it stood in for would have.
        mStopped = wasStopped;
        ShutDownSuspendedKernel(dispatcher);
        throw;
    }
    try {
        StartKernelExecution(dispatcher);
    } catch (...) {
        // A kernel that failed to start leaves a node that was not executing Stopped again (its validity was just
        // settled), rather than Executing with nothing running; an executing node runs on as it did.
        if (current != NodeExecutionState::Executing) {
            mStopped = wasStopped;
            if (mWorker) {
                mWorker->Enable(EnableTask::Disabled);
            }
            DispatchExecutionState(dispatcher, NodeExecutionState::Stopped);
        }
        ShutDownSuspendedKernel(dispatcher);
        throw;
    }
}

void NodeInternals::StartKernelExecution(Dispatcher& dispatcher) {
    mKernel->StartExecution(dispatcher);
    mSuspended = false;
    if (!mWorker) {
        mWorker = mKernelExecutor->RegisterKernelWorker([this] { RunPass(); }, 0, EnableTask::Disabled);
        mWakeTarget.store(mWorker.get());
    }
    SwitchWorker(mDock.GetPipeStates());
}

void NodeInternals::StopExecutionThunk(Dispatcher& dispatcher, const Redux::Action& action) {
    DispatchExecutionState(dispatcher, NodeExecutionState::Stopped);
    mStopped = true;
    if (mWorker) {
        // Keeps further passes from starting; a pass already running goes on.
        mWorker->Enable(EnableTask::Disabled);
    }
    if (dynamic_cast<const NodeActions::StopExecution&>(action).mResumes) {
        mSuspended = mKernel->SuspendExecution(dispatcher);
        return;
    }
    mSuspended = false;
    mKernel->ShutdownExecution(dispatcher);
}

void NodeInternals::ShutDownSuspendedKernel(Dispatcher& dispatcher) {
    if (std::exchange(mSuspended, false)) {
        mKernel->ShutdownExecution(dispatcher);
    }
}

void NodeInternals::SetExecutionPriorityThunk(Dispatcher& dispatcher, const Redux::Action& action) {
    NodeActions::SetExecutionPriorityPrivate record;
    record.mPriority = dynamic_cast<const NodeActions::SetExecutionPriority&>(action).mPriority;
    dispatcher.Dispatch(record);
    if (mWorker) {
        mWorker->SetPriority(record.mPriority);
    }
}

void NodeInternals::StoppedKernelActionThunk(Dispatcher& dispatcher, const Redux::Action& action) {
    const auto& stopped = dynamic_cast<const NodeActions::StoppedKernelAction&>(action);
    const bool wasExecuting = ExecutionStateOf(dispatcher) == NodeExecutionState::Executing;
    if (wasExecuting) {
        // Suspended, not shut down: the start below follows at once.
        NodeActions::StopExecution stop;
        stop.mResumes = true;
        dispatcher.Dispatch(stop);
    }
    bool valid = false;
    try {
        if (stopped.mAction != nullptr) {
            dispatcher.Dispatch(*stopped.mAction);
        }
        stopped.mFunction();
        valid = mKernel->IsValid(dispatcher);
        DispatchExecutionState(dispatcher, valid ? NodeExecutionState::Stopped : NodeExecutionState::Invalid);
        if (wasExecuting && valid) {
            dispatcher.Dispatch(NodeActions::StartExecution());
        }
    } catch (...) {
        // No start follows: the kernel this action suspended is shut down as a stop shuts it down.
        if (wasExecuting) {
            ShutDownSuspendedKernel(dispatcher);
        }
        throw;
    }
    // A node the change left invalid stays stopped. (A kernel suspended by a restart of the graph around this action
    // waits for the graph's start.)
    if (wasExecuting && !valid) {
        ShutDownSuspendedKernel(dispatcher);
    }
}

void NodeInternals::CheckIfShouldProcessThunk() {
    ApplyShouldProcess(mDock.GetPipeStates());
}

void NodeInternals::ApplyShouldProcess(std::map<Port, PipeState> states) {
    mShouldProcess = !mStopped && mKernel->ShouldProcess(states);
    SwitchWorker(std::move(states));
}

void NodeInternals::SwitchWorker(std::map<Port, PipeState> states) {
    if (!mWorker) {
        return;
    }
    if (mStopped) {
        mWorker->Enable(EnableTask::Disabled);
        return;
    }
    if (mShouldProcess) {
        mWorker->Wake();
        mWorker->Enable(EnableTask::Enabled);
        return;
    }
    // No work: the worker parks (before it is enabled, so that no pass starts in between) and new input wakes it. An
    // input that filled after `states` were read but before the park could not wake it, so the inputs are looked at
    // once more after parking.
    const bool wakesOnInput = EveryInputWakes(states);
    mWakesOnInput.store(wakesOnInput);
    mWorker->Park();
    mWorker->Enable(EnableTask::Enabled);
    if (wakesOnInput && !mDock.InputsEmpty()) {
        mWorker->Wake();
    }
}

bool NodeInternals::EveryInputWakes(std::map<Port, PipeState>& states) const {
    if (states.empty()) {
        return false;
    }
    for (auto& [port, state] : states) {
        const bool hadData = std::exchange(state.hasData, true);
        const bool wakes = mKernel->ShouldProcess(states);
        state.hasData = hadData;
        if (!wakes) {
            return false;
        }
    }
    return true;
}

void NodeInternals::RunPass() {
    // The bytes queued in the dock's pipes reach the memory figure from the pipes themselves, as they change.
    mKernel->Execute(*mDispatcher);
    // A pass that left input behind simply runs again. One that emptied its inputs asks the kernel, under the dispatch
    // lock, whether it has work left; if not, the worker parks here instead of coming back for an empty pass.
    if (!mDock.InputsEmpty()) {
        return;
    }
    ReapplyShouldProcess();
}

void NodeInternals::OnPipeStates() {
    // A node whose worker any input wakes learns nothing from a publication: its passes decide when to park and its
    // inputs wake it, so publications stay off the path of its records.
    if (mWakesOnInput.load()) {
        return;
    }
    // The states are read afresh rather than taken from the publication: a publication can be overtaken by the pass
    // that consumed what it reports, and must not wake the worker for an empty pass.
    ReapplyShouldProcess();
}

void NodeInternals::ReapplyShouldProcess() {
    NodeActions::FunctionAction action;
    // The flag is read from its own copy: a function queued before the teardown may run after the node is gone.
    action.mFunction = [this, closed = mClosed] {
        if (!*closed) {
            ApplyShouldProcess(mDock.GetPipeStates());
        }
    };
    mDispatcher->Dispatch(action);
}

void NodeInternals::OnInputFilled() {
    if (!mWakesOnInput.load()) {
        return;
    }
    if (KernelWorkerHandle* const worker = mWakeTarget.load()) {
        worker->Wake();
    }
}

void NodeInternals::RunInDispatch(std::function<void()> function) {
    NodeActions::FunctionAction action;
    action.mFunction = std::move(function);
    mStore.Dispatch(action);
}

void NodeInternals::RunWithKernelStopped(const Redux::Action* inner, std::function<void()> function) {
    NodeActions::StoppedKernelAction action;
    action.mAction = inner;
    action.mFunction = std::move(function);
    mStore.Dispatch(action);
}

void NodeInternals::ConnectInput(PipeReader&& reader, const std::string& portName, size_t index) {
    NodeActions::Connect connect;
    connect.mPortDirection = NodeActions::PortDirection::Input;
    connect.mPortName = portName;
    connect.mIndex = index;
    RunWithKernelStopped(&connect,
                         [this, &reader, &portName, index] { mDock.ConnectInput(std::move(reader), portName, index); });
}

PipeReader NodeInternals::ConnectOutput(const std::string& portName,
                                        size_t index,
                                        std::optional<PipeConsumer> consumer) {
    NodeActions::Connect connect;
    connect.mPortDirection = NodeActions::PortDirection::Output;
    connect.mPortName = portName;
    connect.mIndex = index;
    PipeReader reader;
    RunWithKernelStopped(&connect, [this, &reader, &portName, index, &consumer] {
        reader = mDock.GetOutputReader(portName, index, std::move(consumer));
    });
    return reader;
}

void NodeInternals::DisconnectInput(const std::string& portName, size_t index) {
    NodeActions::Disconnect disconnect;
    disconnect.mPortDirection = NodeActions::PortDirection::Input;
    disconnect.mPortName = portName;
    disconnect.mIndex = index;
    RunWithKernelStopped(&disconnect, [this, &portName, index] { mDock.DisconnectInput(portName, index); });
}

void NodeInternals::DisconnectOutput(const std::string& portName, size_t index) {
    NodeActions::Disconnect disconnect;
    disconnect.mPortDirection = NodeActions::PortDirection::Output;
    disconnect.mPortName = portName;
    disconnect.mIndex = index;
    // The dock keeps the output port's pipe: its reader belongs to the consumer, which drops it when it disconnects.
    RunWithKernelStopped(&disconnect, [] {});
}

std::unique_ptr<Api> NodeInternals::GetApi() {
    std::unique_ptr<Api> api;
    RunInDispatch([this, &api] { api = mKernel->GetApi(); });
    return api;
}

void NodeInternals::SetApi(std::unique_ptr<Api> api, size_t index) {
    if (!api) {
        throw std::runtime_error("Cannot set Api to nullptr.  Use ClearApi instead.");
    }
    RunWithKernelStopped(nullptr, [this, &api, index] { mKernel->SetApi(std::move(api), index); });
}

void NodeInternals::ClearApi(size_t index) {
    RunWithKernelStopped(nullptr, [this, index] { mKernel->ClearApi(index); });
}

std::vector<std::unique_ptr<Converter>> NodeInternals::GetConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    RunInDispatch([this, &converters] { converters = mKernel->GetConverters(); });
    return converters;
}

} // namespace Detail

Node::Node(DependencyInjector injector, std::unique_ptr<Kernel> kernel)
    : mInternals(std::make_shared<Detail::NodeInternals>(std::move(injector), std::move(kernel))) {}

Node::~Node() = default;

void Node::Dispatch(const Redux::Action& action) {
    mInternals->Dispatch(action);
}

bool Node::DispatchAndTellIfHandled(const Redux::Action& action) {
    return mInternals->DispatchAndTellIfHandled(action);
}

TypeId Node::GetKind() const {
    return mInternals->GetKind();
}

std::shared_ptr<const NodeState> Node::GetState() const {
    return mInternals->GetState();
}

CallbackRegistration Node::Subscribe(std::function<void(WorkingToken)> subscriber) {
    return mInternals->Subscribe(std::move(subscriber));
}

std::unique_ptr<Api> Node::GetApi() {
    return mInternals->GetApi();
}

void Node::SetApi(std::unique_ptr<Api> api, size_t index) {
    mInternals->SetApi(std::move(api), index);
}

void Node::ClearApi(size_t index) {
    mInternals->ClearApi(index);
}

std::vector<std::unique_ptr<Converter>> Node::GetConverters() {
    return mInternals->GetConverters();
}

void Node::ConnectInput(PipeReader&& reader, const std::string& portName, size_t index) {
    mInternals->ConnectInput(std::move(reader), portName, index);
}

void Node::ConnectInput(PipeReader&& reader, const Port& port) {
    mInternals->ConnectInput(std::move(reader), port.name, port.index);
}

PipeReader Node::ConnectOutput(const std::string& portName, size_t index, std::optional<PipeConsumer> consumer) {
    return mInternals->ConnectOutput(portName, index, std::move(consumer));
}

void Node::DisconnectInput(const std::string& portName, size_t index) {
    mInternals->DisconnectInput(portName, index);
}

void Node::DisconnectOutput(const std::string& portName, size_t index) {
    mInternals->DisconnectOutput(portName, index);
}

} // namespace Tervan::Graph
