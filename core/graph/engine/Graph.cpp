#include "graph/engine/Graph.h"

#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddNodePrivate.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/actions/graph/AddPipePrivate.h"
#include "graph/actions/graph/ConnectApi.h"
#include "graph/actions/graph/ConnectApiPrivate.h"
#include "graph/actions/graph/DisconnectApi.h"
#include "graph/actions/graph/DisconnectApiPrivate.h"
#include "graph/actions/graph/RemoveNode.h"
#include "graph/actions/graph/RemoveNodePrivate.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/graph/RemovePipePrivate.h"
#include "graph/actions/graph/RouteAction.h"
#include "graph/actions/graph/RouteActionJsonConverter.h"
#include "graph/actions/graph/SetPlugins.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/SetPortsReducer.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/graph/UpdateNodePrivate.h"
#include "graph/actions/node/ApiProviderRemoved.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/actions/node/StoppedKernelAction.h"
#include "graph/engine/CaptureNumberProvider.h"
#include "graph/engine/Node.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/state/GraphState.h"
#include "graph/state/GraphStateJsonConverter.h"
#include "graph/state/NodeCategory.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/json/ToFromJsonConverter.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace Detail {

namespace {

using Dispatcher = Redux::ReduxStore::Dispatcher;

// A child as its queued state updates see it. Each child added gets a slot of its own, which lets go of the child
// before the child is removed or destroyed; an update whose slot has let go changes nothing, so an update that a
// removed child queued is never recorded, not even for a later child under the same id.
class ChildSlot {
public:
    explicit ChildSlot(const Node& child) : mChild(&child) {}

    // The child's current state; empty once the slot has let go of it.
    std::shared_ptr<const NodeState> GetState() const {
        std::lock_guard lock(mMutex);
        return mChild ? mChild->GetState() : nullptr;
    }
    void Close() {
        std::lock_guard lock(mMutex);
        mChild = nullptr;
    }

private:
    // Guards mChild. Taken inside the graph store's dispatch lock by queued updates, and alone by the graph; Node's
    // GetState takes no lock.
    mutable RankedMutex mMutex{LockRank::kGraphChildSlot};
    const Node* mChild;
};

// A child's state update queued by its store notification. Keeps the type id of UpdateNodePrivate. It records the
// state the child holds when the update is applied, not the one it held when the update was queued: an update queued
// before a thunk changed the child, and applied after the thunk recorded the change, would otherwise put the older
// state back.
class QueuedChildUpdate final : public GraphActions::UpdateNodePrivate {
public:
    explicit QueuedChildUpdate(std::shared_ptr<const ChildSlot> slot) : mSlot(std::move(slot)) {}

    bool Apply(Redux::State& state) const override {
        GraphActions::UpdateNodePrivate update;
        update.mNodeId = mNodeId;
        update.mNodeState = mSlot->GetState();
        if (!update.mNodeState) {
            return true;
        }
        return update.Apply(state);
    }

private:
    const std::shared_ptr<const ChildSlot> mSlot;
};

} // namespace

class GraphInternals : public std::enable_shared_from_this<GraphInternals> {
public:
    explicit GraphInternals(Graph::KernelCreator createKernel);
    ~GraphInternals();

    GraphInternals(const GraphInternals&) = delete;
    GraphInternals& operator=(const GraphInternals&) = delete;

    std::vector<std::string> GetTypes() const { return mKernelFactory.GetTypes(); }
    void Initialize(Redux::ReduxStore& store, InternalPipeDock&& dock, DependencyInjector injector);
    // After a suspension, starts again exactly the children it suspended (ResumeChildren). Otherwise starts every
    // child in ascending id order. Refused, with the execution-state transition error, when a child that is not
    // executing turns out Invalid: then no child is started. A child that fails to start otherwise has the children
    // this start started stopped again.
    void StartChildren(Dispatcher& d);
    // Stops every child; a suspension not yet resumed is over.
    void StopChildren();
    // Suspends the executing children, in ascending id order, and keeps their ids for the start that follows; the
    // others are left as they are.
    void SuspendChildren();
    std::vector<std::unique_ptr<Converter>> GetConverters();

private:
    // Registers `thunk` for the action class, holding the internals only weakly: the graph store outlives them.
    template <typename ActionType>
    void AddThunk(Redux::ReduxStore& store, void (GraphInternals::*thunk)(Dispatcher&, const ActionType&));

    void StartThunk(Dispatcher& d, const GraphActions::Start& action);
    void StopThunk(Dispatcher& d, const GraphActions::Stop& action);
    void ConnectApiThunk(Dispatcher& d, const GraphActions::ConnectApi& action);
    void DisconnectApiThunk(Dispatcher& d, const GraphActions::DisconnectApi& action);
    void AddNodeThunk(Dispatcher& d, const GraphActions::AddNode& action);
    void RemoveNodeThunk(Dispatcher& d, const GraphActions::RemoveNode& action);
    // Dispatches NodeActions::ApiProviderRemoved into each child that holds an interface of the removed child
    // `provider` through one of the connections recorded in `before`, so that work waiting on it ends at once, whether
    // the graph runs or not.
    void TellConsumersOfRemovedProvider(Dispatcher& d, const GraphState& before, uint64_t provider);
    void AddPipeThunk(Dispatcher& d, const GraphActions::AddPipe& action);
    void RemovePipeThunk(Dispatcher& d, const GraphActions::RemovePipe& action);
    void RouteActionThunk(Dispatcher& d, const GraphActions::RouteAction& action);

    // Settles the validity of every child that is not executing and, when one is Invalid, logs each such child's id
    // and has the first refuse its start.
    void RefuseStartWithAnInvalidChild();
    static bool IsExecuting(const Node& child);
    // The start after a suspension: each child it suspended is started again, in ascending id order, and mirrored: the
    // suspension may have been recorded by updates applied between it and this start. One that fails to start stays
    // stopped, with its line (StartAgain); the others run on and the start succeeds.
    void ResumeChildren(Dispatcher& d);
    // Starts a child that an edit or a suspension took out of Executing. A failure is logged and the child stays
    // stopped (its node shuts down a kernel that was suspended for the start).
    static void StartAgain(uint64_t id, Node& child);
    // Runs `edit` on the child, then starts it again when the graph executes and an edit took the child out of
    // Executing (left it without a pipe it needs) and it is valid again; a failure is logged, the edit stays. A child
    // that was never started, or was stopped otherwise, waits for the graph's next Start or a StartExecution of its
    // own.
    template <typename Edit>
    void EditChild(Dispatcher& d, uint64_t id, Node& child, Edit&& edit);
    // Records the child's current state in the graph state, at once.
    static void Mirror(Dispatcher& d, uint64_t id, const Node& child);
    // Queues the child's current state for the graph state; runs in the child's store notification, so it must not
    // take the graph store's dispatch lock.
    void OnChildChanged(uint64_t id, const std::shared_ptr<const ChildSlot>& slot);
    // Hands the child's destruction to the pool, or destroys it here once the teardown has begun.
    void Release(std::unique_ptr<Node> child);
    // Called when a child handed to the pool has been destroyed.
    void OnReleased();

    // Destroys a removed child, and counts it out, when it is itself destroyed: after the pool task has run, or when
    // the pool drops the task unrun at its shutdown, so the graph's teardown never waits for a task that cannot run.
    class ChildRelease;

    DependencyInjector mInjector;
    // Shared by the children: every capture of the graph has a number of its own.
    const std::shared_ptr<CaptureNumberProvider> mCaptureNumbers = std::make_shared<CaptureNumberProvider>();
    InternalPipeDock mGraphDock;
    KernelFactory mKernelFactory;
    const Graph::KernelCreator mCreateKernel;
    std::shared_ptr<Dispatcher> mDispatcher;
    // The children by id, ascending. This and the tables below are used only under the graph store's dispatch lock
    // (thunks and the root node's dispatches), and by the teardown once no dispatch can reach the graph any more.
    std::map<uint64_t, std::unique_ptr<Node>> mNodes;
    // The children an edit took out of Executing while the graph ran, by id: the only ones an edit starts again.
    // Emptied by the graph's Start and Stop.
    std::set<uint64_t> mInterrupted;
    // While the graph is suspended (around a change of its own ports), the children the suspension took out of
    // Executing, by id: the only ones the start that follows starts again. No value otherwise.
    std::optional<std::set<uint64_t>> mSuspended;
    std::map<uint64_t, CallbackRegistration> mSubscriptions;
    std::map<uint64_t, std::shared_ptr<ChildSlot>> mSlots;
    // By id, the instance number of the child that holds it: an output tells its consumers apart by it (PipeConsumer).
    std::map<uint64_t, uint64_t> mInstances;
    uint64_t mLastInstance = 0;
    // By interface connection id: the slot of the consumer the interface was handed to.
    std::map<uint64_t, std::shared_ptr<const ChildSlot>> mConnectionConsumers;
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;

    // Guards mPendingReleases and mStopping. A leaf lock: taken alone, never with another lock held.
    RankedMutex mReleaseMutex{LockRank::kGraphRelease};
    int32_t mPendingReleases = 0;
    bool mStopping = false;
    std::condition_variable mReleased;
};

class GraphInternals::ChildRelease {
public:
    ChildRelease(GraphInternals& graph, std::unique_ptr<Node> child) : mGraph(graph), mChild(std::move(child)) {}
    ~ChildRelease() {
        mChild.reset();
        mGraph.OnReleased();
    }

    ChildRelease(const ChildRelease&) = delete;
    ChildRelease& operator=(const ChildRelease&) = delete;

private:
    // The graph's teardown waits for this release, so the graph outlives it.
    GraphInternals& mGraph;
    std::unique_ptr<Node> mChild;
};

GraphInternals::GraphInternals(Graph::KernelCreator createKernel) : mCreateKernel(std::move(createKernel)) {}

GraphInternals::~GraphInternals() {
    // No child-changed callback runs any more once its registration is reset.
    for (auto& [id, registration] : mSubscriptions) {
        registration.Reset();
    }
    {
        std::unique_lock lock(mReleaseMutex);
        mStopping = true;
        RankedMutex::Wait(mReleased, lock, [this] { return mPendingReleases == 0; });
    }
    mTaskExecutor.reset();
    mSubscriptions.clear();
    // Queued updates may still be applied meanwhile; they let go of each child before it goes.
    for (auto& [id, slot] : mSlots) {
        slot->Close();
    }
    while (!mNodes.empty()) {
        mNodes.erase(std::prev(mNodes.end()));
    }
    mDispatcher.reset();
}

void GraphInternals::Initialize(Redux::ReduxStore& store, InternalPipeDock&& dock, DependencyInjector injector) {
    mGraphDock = std::move(dock);
    mInjector = std::move(injector);
    mTaskExecutor = RequireProvider<TaskExecutorProvider>(mInjector)->GetTaskExecutor();
    mDispatcher = store.GetDispatcher();

    store.AddReducer(&GraphActions::SetPortsReducer);
    AddThunk(store, &GraphInternals::StartThunk);
    AddThunk(store, &GraphInternals::StopThunk);
    AddThunk(store, &GraphInternals::ConnectApiThunk);
    AddThunk(store, &GraphInternals::DisconnectApiThunk);
    AddThunk(store, &GraphInternals::AddNodeThunk);
    AddThunk(store, &GraphInternals::RemoveNodeThunk);
    AddThunk(store, &GraphInternals::AddPipeThunk);
    AddThunk(store, &GraphInternals::RemovePipeThunk);
    AddThunk(store, &GraphInternals::RouteActionThunk);
}

template <typename ActionType>
void GraphInternals::AddThunk(Redux::ReduxStore& store, void (GraphInternals::*thunk)(Dispatcher&, const ActionType&)) {
    store.AddThunk(ActionType::TypeId(), [weak = weak_from_this(), thunk](Dispatcher& d, const Redux::Action& action) {
        const auto& typed = dynamic_cast<const ActionType&>(action);
        if (const auto internals = weak.lock()) {
            ((*internals).*thunk)(d, typed);
        }
    });
}

void GraphInternals::StartChildren(Dispatcher& d) {
    if (mSuspended) {
        ResumeChildren(d);
        return;
    }
    RefuseStartWithAnInvalidChild();
    mInterrupted.clear();
    // The children this start moved out of Stopped: a failure further on stops them again, so that a refused start
    // leaves every child as it was. Children that were executing already run on.
    std::vector<std::pair<uint64_t, Node*>> started;
    try {
        for (const auto& [id, child] : mNodes) {
            const bool wasExecuting = IsExecuting(*child);
            child->Dispatch(NodeActions::StartExecution());
            if (!wasExecuting) {
                started.emplace_back(id, child.get());
            }
        }
    } catch (...) {
        for (const auto& [id, child] : started) {
            try {
                child->Dispatch(NodeActions::StopExecution());
            } catch (const std::exception& error) {
                TERVAN_LOG("Stopping node " + std::to_string(id) + " after a refused start failed: " + error.what());
            }
        }
        throw;
    }
}

void GraphInternals::RefuseStartWithAnInvalidChild() {
    Node* firstInvalid = nullptr;
    for (const auto& [id, child] : mNodes) {
        if (IsExecuting(*child)) {
            continue;
        }
        // Nothing to do with the kernel stopped: the node runtime only settles the child Stopped or Invalid by its
        // kernel's validity, without starting anything.
        NodeActions::StoppedKernelAction settle;
        settle.mFunction = [] {};
        child->Dispatch(settle);
        const auto state = child->GetState();
        if (state != nullptr && state->mExecutionState == NodeExecutionState::Invalid) {
            TERVAN_LOG("Start refused: node " + std::to_string(id) + " is Invalid");
            if (firstInvalid == nullptr) {
                firstInvalid = child.get();
            }
        }
    }
    if (firstInvalid != nullptr) {
        // Refused by the child itself, with its execution-state transition error; it stays Invalid.
        firstInvalid->Dispatch(NodeActions::StartExecution());
    }
}

bool GraphInternals::IsExecuting(const Node& child) {
    const auto state = child.GetState();
    return state != nullptr && state->mExecutionState == NodeExecutionState::Executing;
}

void GraphInternals::StopChildren() {
    mInterrupted.clear();
    mSuspended.reset();
    for (const auto& [id, child] : mNodes) {
        child->Dispatch(NodeActions::StopExecution());
    }
}

void GraphInternals::SuspendChildren() {
    mSuspended.emplace();
    NodeActions::StopExecution stop;
    stop.mResumes = true;
    for (const auto& [id, child] : mNodes) {
        if (IsExecuting(*child)) {
            child->Dispatch(stop);
            mSuspended->insert(id);
        }
    }
}

void GraphInternals::ResumeChildren(Dispatcher& d) {
    const std::set<uint64_t> suspended = std::move(*mSuspended);
    mSuspended.reset();
    for (const uint64_t id : suspended) {
        if (const auto child = mNodes.find(id); child != mNodes.end()) {
            StartAgain(id, *child->second);
            Mirror(d, id, *child->second);
        }
    }
}

void GraphInternals::StartAgain(uint64_t id, Node& child) {
    try {
        child.Dispatch(NodeActions::StartExecution());
    } catch (const std::exception& error) {
        TERVAN_LOG("Node " + std::to_string(id) + " stays stopped: its start failed: " + error.what());
    }
}

template <typename Edit>
void GraphInternals::EditChild(Dispatcher& d, uint64_t id, Node& child, Edit&& edit) {
    const bool wasExecuting = IsExecuting(child);
    edit();
    if (wasExecuting && !IsExecuting(child)) {
        mInterrupted.insert(id);
    }
    const auto graph = std::dynamic_pointer_cast<const NodeState>(d.GetState());
    const auto state = child.GetState();
    if (!mInterrupted.contains(id) || graph == nullptr || graph->mExecutionState != NodeExecutionState::Executing ||
        state == nullptr || state->mExecutionState != NodeExecutionState::Stopped) {
        return;
    }
    mInterrupted.erase(id);
    StartAgain(id, child);
}

std::vector<std::unique_ptr<Converter>> GraphInternals::GetConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    for (const auto& [id, child] : mNodes) {
        for (auto& converter : child->GetConverters()) {
            converters.push_back(std::move(converter));
        }
    }
    converters.push_back(std::make_unique<GraphStateJsonConverter>());
    converters.push_back(std::make_unique<NodeStateJsonConverter>());
    converters.push_back(std::make_unique<GraphActions::RouteActionJsonConverter>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::AddNode>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::RemoveNode>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::AddPipe>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::RemovePipe>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::ConnectApi>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::DisconnectApi>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::SetPlugins>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::SetPorts>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::Start>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<GraphActions::Stop>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<NodeActions::StartExecution>>());
    return converters;
}

void GraphInternals::Mirror(Dispatcher& d, uint64_t id, const Node& child) {
    GraphActions::UpdateNodePrivate update;
    update.mNodeId = id;
    update.mNodeState = child.GetState();
    d.Dispatch(update);
}

void GraphInternals::OnChildChanged(uint64_t id, const std::shared_ptr<const ChildSlot>& slot) {
    auto update = std::make_unique<QueuedChildUpdate>(slot);
    update->mNodeId = id;
    update->mNodeState = slot->GetState();
    // Only queued here; the future is not needed, a failure is logged by the store.
    mDispatcher->DispatchAsync(std::move(update));
}

void GraphInternals::StartThunk(Dispatcher& d, const GraphActions::Start&) {
    // The root node's own thunk starts the graph, which starts the children.
    d.Dispatch(NodeActions::StartExecution());
}

void GraphInternals::StopThunk(Dispatcher& d, const GraphActions::Stop&) {
    d.Dispatch(NodeActions::StopExecution());
}

void GraphInternals::AddNodeThunk(Dispatcher& d, const GraphActions::AddNode& action) {
    GraphActions::AddNodePrivate record;
    record.mId = action.mId;
    record.mNodeType = action.mNodeType;
    d.Dispatch(record);

    std::unique_ptr<Node> child;
    try {
        std::unique_ptr<Kernel> kernel =
            mCreateKernel ? mCreateKernel(mKernelFactory, action.mNodeType) : mKernelFactory.Create(action.mNodeType);
        // The child's own injector names its id first, for the lines its kernel logs, and the graph's capture
        // numbers.
        child = std::make_unique<Node>(
            mInjector.WithFirst(mCaptureNumbers).WithFirst(std::make_shared<NodeIdProvider>(action.mId)),
            std::move(kernel));
    } catch (...) {
        // No child exists, so the recorded node goes again: the graph state lists only children that exist.
        GraphActions::RemoveNodePrivate undo;
        undo.mId = action.mId;
        d.Dispatch(undo);
        throw;
    }
    Node& node = *child;
    mNodes.emplace(action.mId, std::move(child));
    auto slot = std::make_shared<ChildSlot>(node);
    mSlots[action.mId] = slot;
    mInstances[action.mId] = ++mLastInstance;

    // Subscribed before the first mirror: a change the child makes in between (a memory figure its kernel queued
    // while initialising, say) then reaches the graph through the subscription, whose update reads the child's state
    // when it is applied. Mirrored the other way round, such a change would be published to nobody.
    mSubscriptions[action.mId] = node.Subscribe([this, id = action.mId, slot](WorkingToken) {
        // The token goes when this returns, once the update is queued.
        OnChildChanged(id, slot);
    });

    NodeActions::SetName setName;
    setName.mName = action.mName;
    node.Dispatch(setName);
    Mirror(d, action.mId, node);
}

void GraphInternals::RemoveNodeThunk(Dispatcher& d, const GraphActions::RemoveNode& action) {
    const auto before = std::dynamic_pointer_cast<const GraphState>(d.GetState());
    GraphActions::RemoveNodePrivate record;
    record.mId = action.mId;
    d.Dispatch(record);

    // Waits for a running child-changed callback, which only queues: no wait for this dispatch lock.
    if (const auto subscription = mSubscriptions.find(action.mId); subscription != mSubscriptions.end()) {
        subscription->second.Reset();
        mSubscriptions.erase(subscription);
    }
    if (const auto slot = mSlots.extract(action.mId); !slot.empty()) {
        slot.mapped()->Close();
    }
    mInterrupted.erase(action.mId);
    if (mSuspended) {
        mSuspended->erase(action.mId);
    }
    mInstances.erase(action.mId);
    auto entry = mNodes.extract(action.mId);
    // The consumers of its interface are told while it still lives: its destruction on the pool may come at once,
    // and work of theirs that reads it would then fail before they are told why.
    TellConsumersOfRemovedProvider(d, *before, action.mId);
    if (!entry.empty()) {
        Release(std::move(entry.mapped()));
    }
}

void GraphInternals::TellConsumersOfRemovedProvider(Dispatcher& d, const GraphState& before, uint64_t provider) {
    for (const auto& [id, connection] : before.mApiConnections) {
        if (connection.mFromNodeId != provider) {
            continue;
        }
        // As for a disconnection: only the child that was handed the interface, and still holds it, is told.
        const auto consumerSlot = mConnectionConsumers.find(id);
        const auto current = mSlots.find(connection.mToNodeId);
        if (consumerSlot == mConnectionConsumers.end() || current == mSlots.end() ||
            current->second != consumerSlot->second) {
            continue;
        }
        Node& consumer = *mNodes.at(connection.mToNodeId);
        NodeActions::ApiProviderRemoved removed;
        removed.mIndex = connection.mToApiIndex;
        try {
            consumer.Dispatch(removed);
        } catch (const std::exception& error) {
            // The provider is gone all the same.
            TERVAN_LOG("Node " + std::to_string(connection.mToNodeId) + " failed to take the removal of node " +
                       std::to_string(provider) + ", whose interface it holds: " + error.what());
        }
        Mirror(d, connection.mToNodeId, consumer);
    }
}

void GraphInternals::Release(std::unique_ptr<Node> child) {
    bool stopping = false;
    {
        std::lock_guard lock(mReleaseMutex);
        stopping = mStopping;
        if (!stopping) {
            ++mPendingReleases;
        }
    }
    if (stopping) {
        // The teardown has begun: no pool task is waited for any more.
        child.reset();
        return;
    }
    // Only the task holds it: the child is destroyed on the pool, however soon the task runs, never here.
    auto release = std::make_shared<ChildRelease>(*this, std::move(child));
    mTaskExecutor->SubmitTask([release = std::move(release)]() mutable { release.reset(); }, 0);
}

void GraphInternals::OnReleased() {
    std::lock_guard lock(mReleaseMutex);
    if (--mPendingReleases == 0 && mStopping) {
        mReleased.notify_all();
    }
}

void GraphInternals::AddPipeThunk(Dispatcher& d, const GraphActions::AddPipe& action) {
    GraphActions::AddPipePrivate record;
    record.mId = action.mId;
    record.mPipe = action.mPipe;
    d.Dispatch(record);

    const PipeEndpoint& from = action.mPipe.mFrom;
    const PipeEndpoint& to = action.mPipe.mTo;
    PipeReader reader;
    if (from.mNodeId != 0) {
        Node& source = *mNodes.at(from.mNodeId);
        const auto instance = mInstances.find(to.mNodeId);
        PipeConsumer consumer{to.mNodeId, instance != mInstances.end() ? instance->second : 0, to.mPortName,
                              to.mPortIndex};
        EditChild(d, from.mNodeId, source,
                  [&] { reader = source.ConnectOutput(from.mPortName, from.mPortIndex, std::move(consumer)); });
        Mirror(d, from.mNodeId, source);
    } else {
        reader = mGraphDock.GetInputReader(from.mPortName, from.mPortIndex);
    }
    if (to.mNodeId != 0) {
        Node& target = *mNodes.at(to.mNodeId);
        EditChild(d, to.mNodeId, target, [&] { target.ConnectInput(std::move(reader), to.mPortName, to.mPortIndex); });
        Mirror(d, to.mNodeId, target);
    } else {
        mGraphDock.ConnectOutput(std::move(reader), to.mPortName, to.mPortIndex);
    }
}

void GraphInternals::RemovePipeThunk(Dispatcher& d, const GraphActions::RemovePipe& action) {
    const auto before = std::dynamic_pointer_cast<const GraphState>(d.GetState());
    GraphActions::RemovePipePrivate record;
    record.mId = action.mId;
    d.Dispatch(record);

    const PipeDescription& pipe = before->mPipes.at(action.mId);
    if (pipe.mFrom.mNodeId != 0) {
        Node& source = *mNodes.at(pipe.mFrom.mNodeId);
        EditChild(d, pipe.mFrom.mNodeId, source,
                  [&] { source.DisconnectOutput(pipe.mFrom.mPortName, pipe.mFrom.mPortIndex); });
        Mirror(d, pipe.mFrom.mNodeId, source);
    }
    if (pipe.mTo.mNodeId != 0) {
        Node& target = *mNodes.at(pipe.mTo.mNodeId);
        EditChild(d, pipe.mTo.mNodeId, target,
                  [&] { target.DisconnectInput(pipe.mTo.mPortName, pipe.mTo.mPortIndex); });
        Mirror(d, pipe.mTo.mNodeId, target);
    } else {
        mGraphDock.DisconnectOutput(pipe.mTo.mPortName, pipe.mTo.mPortIndex);
    }
}

void GraphInternals::ConnectApiThunk(Dispatcher& d, const GraphActions::ConnectApi& action) {
    GraphActions::ConnectApiPrivate record;
    record.mId = action.mId;
    record.mConnection = action.mConnection;
    d.Dispatch(record);

    const ApiConnection& connection = action.mConnection;
    Node& provider = *mNodes.at(connection.mFromNodeId);
    Node& consumer = *mNodes.at(connection.mToNodeId);
    // Until the consumer gets the interface nothing has happened to a child, so a failure takes the record back.
    const auto undo = [&d, id = action.mId] {
        GraphActions::DisconnectApiPrivate disconnect;
        disconnect.mId = id;
        d.Dispatch(disconnect);
    };
    std::unique_ptr<Api> api;
    try {
        api = provider.GetApi();
    } catch (...) {
        undo();
        throw;
    }
    if (!api) {
        undo();
        throw std::runtime_error("Cannot set Api to nullptr.  Use ClearApi instead.");
    }
    // Recorded before the hand-over: a refusal after the consumer was stopped and restarted keeps the connection.
    mConnectionConsumers[action.mId] = mSlots.at(connection.mToNodeId);
    EditChild(d, connection.mToNodeId, consumer, [&] { consumer.SetApi(std::move(api), connection.mToApiIndex); });
    Mirror(d, connection.mToNodeId, consumer);
    Mirror(d, connection.mFromNodeId, provider);
}

void GraphInternals::DisconnectApiThunk(Dispatcher& d, const GraphActions::DisconnectApi& action) {
    const auto before = std::dynamic_pointer_cast<const GraphState>(d.GetState());
    GraphActions::DisconnectApiPrivate record;
    record.mId = action.mId;
    d.Dispatch(record);

    const ApiConnection& connection = before->mApiConnections.at(action.mId);
    const auto consumerSlot = mConnectionConsumers.extract(action.mId);
    // The consumer may have been removed since, and its id may hold another child now, which was never handed this
    // interface: only the child that got it gives it back.
    const auto current = mSlots.find(connection.mToNodeId);
    if (consumerSlot.empty() || current == mSlots.end() || current->second != consumerSlot.mapped()) {
        return;
    }
    Node& consumer = *mNodes.at(connection.mToNodeId);
    EditChild(d, connection.mToNodeId, consumer, [&] { consumer.ClearApi(connection.mToApiIndex); });
    Mirror(d, connection.mToNodeId, consumer);
}

void GraphInternals::RouteActionThunk(Dispatcher& d, const GraphActions::RouteAction& action) {
    const auto found = mNodes.find(action.mNodeId);
    if (found == mNodes.end()) {
        TERVAN_LOG("RouteAction to node " + std::to_string(action.mNodeId) + ", which the graph does not hold" +
                   (action.mAction ? " (action " + action.mAction->GetTypeId().GetName() + ")" : std::string()));
        throw std::out_of_range("map::at");
    }
    Node& child = *found->second;
    if (!action.mAction) {
        throw std::runtime_error("Action cannot be nullptr");
    }
    // Answered as any other: the node publishes an equal state. The line tells a wrong node id from a no-op.
    if (!child.DispatchAndTellIfHandled(*action.mAction)) {
        TERVAN_LOG("RouteAction to node " + std::to_string(action.mNodeId) + " (" + child.GetKind().GetName() +
                   "), which has no handler for " + action.mAction->GetTypeId().GetName() + ": nothing changed");
    }
    Mirror(d, action.mNodeId, child);
}

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(Graph, "Tervan::Graph::Graph")

Graph::Graph() : Graph(KernelCreator()) {}

Graph::Graph(KernelCreator createKernel)
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::GraphInternals>(std::move(createKernel))) {}

Graph::~Graph() {
    mInternals.reset();
}

std::shared_ptr<NodeState> Graph::GetInitialState() {
    auto state = std::make_shared<GraphState>();
    state->mName = "Vantix Graph";
    state->mCategory = NodeCategory::Graph;
    state->mExecutionState = NodeExecutionState::Stopped;
    state->mPlugins = mInternals->GetTypes();
    return state;
}

void Graph::Initialize(Redux::ReduxStore& store,
                       InternalPipeDock&& dock,
                       DependencyInjector injector,
                       const Configuration& /*configuration*/) {
    mInternals->Initialize(store, std::move(dock), std::move(injector));
}

bool Graph::IsValid(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    return true;
}

void Graph::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartChildren(dispatcher);
}

void Graph::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void Graph::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->StopChildren();
}

bool Graph::SuspendExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->SuspendChildren();
    return true;
}

std::vector<std::unique_ptr<Converter>> Graph::GetConverters() {
    return mInternals->GetConverters();
}

} // namespace Tervan::Graph
