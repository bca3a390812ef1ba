// The graph kernel run inside a root node: its initial state and converters, the thunks of the graph actions (private
// action first, then the children), the mirror of the children's states, refused actions leaving the graph state as it
// was, data through the graph's own ports and through a child, and the teardown. Most cases run on a one-worker pool,
// where Drain returns once every notification and queued update has been applied.

#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/actions/graph/ConnectApi.h"
#include "graph/actions/graph/DisconnectApi.h"
#include "graph/actions/graph/RemoveNode.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/graph/RouteAction.h"
#include "graph/actions/graph/SetPlugins.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/node/ApiProviderRemoved.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/engine/AcceptedApis.h"
#include "graph/engine/Api.h"
#include "graph/engine/Data.h"
#include "graph/engine/Graph.h"
#include "graph/engine/Node.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "graph/state/GraphState.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/ManualClock.h"
#include "support/NodeStateWaiter.h"
#include "support/NumberedRecords.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TestInjector.h"
#include "support/Watchdog.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/UniquePtrCast.h"
#include "tervan_base/json/ConverterRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::ConverterRegistry;
using Tervan::Graph::AcceptedApis;
using Tervan::Graph::Api;
using Tervan::Graph::Data;
using Tervan::Graph::Graph;
using Tervan::Graph::GraphState;
using Tervan::Graph::InternalPipeDock;
using Tervan::Graph::Kernel;
using Tervan::Graph::KernelFactory;
using Tervan::Graph::Node;
using Tervan::Graph::NodeExecutionState;
using Tervan::Graph::NodeIdProvider;
using Tervan::Graph::NodeState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::PortDescription;
using TestSupport::Compact;
using TestSupport::MakeRecord;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;
using TestSupport::TestInjector;
using TestSupport::ValueOf;
using TestSupport::Watchdog;
using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;
namespace GraphActions = Tervan::Graph::GraphActions;
namespace NodeActions = Tervan::Graph::NodeActions;

constexpr const char* kRecordType = "Tervan::Graph::VectorData<uint64_t>";
constexpr int64_t kBytesPerMiB = 1048576;

// What the probe kernels did, in order, over all of them.
class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(event));
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mEvents, {});
    }

private:
    std::mutex mMutex; // guards mEvents; a leaf lock
    std::vector<std::string> mEvents;
};

// The interface a probe offers: names the probe that made it.
class ProbeApi : public Api {
public:
    explicit ProbeApi(std::string tag) : mTag(std::move(tag)) {}
    const std::string mTag;
};

struct ProbeSpec {
    std::string tag;
    std::map<std::string, PortDescription> inputs;
    std::map<std::string, PortDescription> outputs;
    std::optional<std::string> apiProvided;
    std::optional<AcceptedApis> apisAccepted;
    bool failInitialize = false;
    // Reported through the memory callback while initialising, as a kernel that allocates its tables does.
    int64_t initialMemory = 0;
    // The answer of IsValid.
    bool valid = true;
    // StartExecution logs its start, then throws.
    bool failStart = false;
    // Only the starts after the first do so.
    bool failRestart = false;
    // Initialize logs the node id its injector names.
    bool logNodeId = false;
    // IsValid also needs every index of every input port connected, as the node state records it.
    bool needsInputs = false;
    // Its work runs on across a restart: a suspension logs "suspend" and keeps it (others are stopped by it).
    bool keepsWork = false;
    // Runs when it is told of a provider's removal, before it logs it.
    std::function<void()> onProviderRemoved;
};

// A node kind of the tests' own: declares the given ports and interfaces, logs starts, stops, interface changes (a
// provider's removal too) and its destruction, and passes every record from its input pipes on into every output
// pipe.
class ProbeKernel final : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    ProbeKernel(ProbeSpec spec, std::shared_ptr<EventLog> log)
        : Kernel(TypeId()), mSpec(std::move(spec)), mLog(std::move(log)) {}
    ~ProbeKernel() override { mLog->Add("destroy " + mSpec.tag); }

    std::shared_ptr<NodeState> GetInitialState() override {
        auto state = std::make_shared<NodeState>();
        state->mName = "probe";
        state->mExecutionState = NodeExecutionState::Stopped;
        state->mInputPorts.insert(mSpec.inputs.begin(), mSpec.inputs.end());
        state->mOutputPorts.insert(mSpec.outputs.begin(), mSpec.outputs.end());
        state->mApiProvided = mSpec.apiProvided;
        state->mApisAccepted = mSpec.apisAccepted;
        return state;
    }
    void Initialize(Tervan::Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    Tervan::DependencyInjector injector,
                    const Configuration& configuration) override {
        if (mSpec.failInitialize) {
            throw std::runtime_error("probe refused");
        }
        // Holds no part of the kernel: the store may outlive it.
        store.AddThunk(NodeActions::ApiProviderRemoved::TypeId(),
                       [log = mLog, tag = mSpec.tag, told = mSpec.onProviderRemoved](
                           Dispatcher&, const Tervan::Redux::Action& action) {
                           if (told) {
                               told();
                           }
                           const auto& removed = dynamic_cast<const NodeActions::ApiProviderRemoved&>(action);
                           log->Add("provider of " + tag + " " + std::to_string(removed.mIndex) + " removed");
                       });
        if (mSpec.logNodeId) {
            const auto id = injector.Get<NodeIdProvider>();
            mLog->Add("node id of " + mSpec.tag + ": " + (id ? std::to_string(id->GetNodeId()) : "none"));
        }
        if (mSpec.initialMemory != 0) {
            configuration.memoryCallback(mSpec.initialMemory);
        }
        mDock = std::move(dock);
        for (const auto& [name, port] : mSpec.inputs) {
            for (uint64_t index = 0; index < port.mLength; ++index) {
                mReaders.push_back(mDock.GetInputReader(name, index));
            }
        }
        for (const auto& [name, port] : mSpec.outputs) {
            for (uint64_t index = 0; index < port.mLength; ++index) {
                PipeWriter writer;
                mDock.ConnectOutput(PipeReader(writer), name, index);
                mWriters.push_back(std::move(writer));
            }
        }
    }
    bool IsValid(Dispatcher& dispatcher) override {
        if (mSpec.needsInputs) {
            const auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
            for (const auto& [name, port] : state->mInputPorts) {
                if (port.mAttachedIndexes.size() != port.mLength) {
                    return false;
                }
            }
        }
        return mSpec.valid;
    }
    void StartExecution(Dispatcher&) override {
        mLog->Add("start " + mSpec.tag);
        if (mSpec.failStart || (mSpec.failRestart && mStarts++ > 0)) {
            throw std::runtime_error("probe start refused");
        }
    }
    void Execute(Dispatcher&) override {
        for (auto& reader : mReaders) {
            while (reader.HasData()) {
                const auto record = reader.Pop();
                for (auto& writer : mWriters) {
                    writer.Push(record);
                }
            }
        }
    }
    void ShutdownExecution(Dispatcher&) override { mLog->Add("stop " + mSpec.tag); }
    bool SuspendExecution(Dispatcher& dispatcher) override {
        if (!mSpec.keepsWork) {
            return Kernel::SuspendExecution(dispatcher);
        }
        mLog->Add("suspend " + mSpec.tag);
        return true;
    }
    std::unique_ptr<Api> GetApi() override {
        if (!mSpec.apiProvided) {
            return nullptr;
        }
        return std::make_unique<ProbeApi>(mSpec.tag);
    }
    void SetApi(std::unique_ptr<Api> api, size_t index) override {
        const auto* probe = dynamic_cast<const ProbeApi*>(api.get());
        mLog->Add("set " + mSpec.tag + " " + std::to_string(index) + " from " + (probe ? probe->mTag : "?"));
    }
    void ClearApi(size_t index) override { mLog->Add("clear " + mSpec.tag + " " + std::to_string(index)); }
    std::vector<std::unique_ptr<Tervan::Converter>> GetConverters() override {
        std::vector<std::unique_ptr<Tervan::Converter>> converters;
        converters.push_back(std::make_unique<Tervan::Graph::NodeStateJsonConverter>());
        return converters;
    }

private:
    const ProbeSpec mSpec;
    const std::shared_ptr<EventLog> mLog;
    InternalPipeDock mDock;
    // Starts so far; used only under the node's dispatch lock.
    int mStarts = 0;
    // Used only by passes after Initialize.
    std::vector<PipeReader> mReaders;
    std::vector<PipeWriter> mWriters;
};

TERVAN_DEFINE_TYPE_ID(ProbeKernel, "GraphKernelTest::ProbeKernel")

PortDescription MakePort(uint64_t length, std::vector<std::string> types) {
    return PortDescription{length, std::move(types), {}};
}

// A root node running a graph. Kernels come from the graph's factory unless a probe spec or a failure is queued: the
// next AddNode then takes that instead, whatever kind it names.
class GraphFixture {
public:
    // The capture interface node needs a clock provider.
    explicit GraphFixture(size_t threads = 1)
        : mInjector(threads, {std::make_shared<TestSupport::ManualClock>()->MakeProvider()}) {
        auto create = [this](const KernelFactory& factory, const std::string& type) -> std::unique_ptr<Kernel> {
            std::optional<ProbeSpec> spec;
            {
                std::lock_guard lock(mMutex);
                if (mFailNextCreate) {
                    mFailNextCreate = false;
                    throw std::runtime_error("no kernel");
                }
                if (!mSpecs.empty()) {
                    spec = std::move(mSpecs.front());
                    mSpecs.pop_front();
                }
            }
            if (spec) {
                return std::make_unique<ProbeKernel>(std::move(*spec), mLog);
            }
            return factory.Create(type);
        };
        mRoot = std::make_unique<Node>(mInjector.Get(), std::make_unique<Graph>(create));
    }
    ~GraphFixture() { mRoot.reset(); }

    GraphFixture(const GraphFixture&) = delete;
    GraphFixture& operator=(const GraphFixture&) = delete;

    Node& Root() { return *mRoot; }
    EventLog& Log() { return *mLog; }
    Tervan::Tasks::TaskExecutor& Pool() { return mInjector.GetPool(); }
    void DestroyRoot() { mRoot.reset(); }

    void QueueProbe(ProbeSpec spec) {
        std::lock_guard lock(mMutex);
        mSpecs.push_back(std::move(spec));
    }
    void FailNextCreate() {
        std::lock_guard lock(mMutex);
        mFailNextCreate = true;
    }

    void Dispatch(const Tervan::Redux::Action& action) { mRoot->Dispatch(action); }
    // Converts the JSON form through a registry filled from the graph, then dispatches it.
    void DispatchJson(const std::string& text) {
        Refresh();
        mRoot->Dispatch(*Tervan::UniquePtrCast<Tervan::Redux::Action>(mRegistry.FromJson(text)));
    }

    std::shared_ptr<const GraphState> State() const {
        return std::dynamic_pointer_cast<const GraphState>(mRoot->GetState());
    }
    std::shared_ptr<const NodeState> Child(uint64_t id) const { return State()->mNodes.at(id); }
    // The graph state's JSON text, converted through the graph's converters.
    std::string Json() {
        Refresh();
        return Compact(mRegistry.ToJson(*mRoot->GetState()));
    }

    void AddProbe(uint64_t id, ProbeSpec spec) {
        QueueProbe(std::move(spec));
        AddNode(id, "Tervan::Graph::AnalogStore");
    }
    void AddNode(uint64_t id, const std::string& type, const std::string& name = "child") {
        GraphActions::AddNode action;
        action.mId = id;
        action.mName = name;
        action.mNodeType = type;
        Dispatch(action);
    }
    void RemoveNode(uint64_t id) {
        GraphActions::RemoveNode action;
        action.mId = id;
        Dispatch(action);
    }
    void AddPipe(uint64_t id,
                 uint64_t fromNode,
                 const std::string& fromPort,
                 uint64_t toNode,
                 const std::string& toPort,
                 uint64_t fromIndex = 0,
                 uint64_t toIndex = 0) {
        GraphActions::AddPipe action;
        action.mId = id;
        action.mPipe.mFrom = {fromNode, fromPort, fromIndex};
        action.mPipe.mTo = {toNode, toPort, toIndex};
        Dispatch(action);
    }
    void RemovePipe(uint64_t id) {
        GraphActions::RemovePipe action;
        action.mId = id;
        Dispatch(action);
    }
    void ConnectApi(uint64_t id, uint64_t from, uint64_t to, uint64_t index) {
        GraphActions::ConnectApi action;
        action.mId = id;
        action.mConnection = {from, to, index};
        Dispatch(action);
    }
    void DisconnectApi(uint64_t id) {
        GraphActions::DisconnectApi action;
        action.mId = id;
        Dispatch(action);
    }
    void SetGraphPorts(std::map<std::string, PortDescription> inputs, std::map<std::string, PortDescription> outputs) {
        GraphActions::SetPorts action;
        action.mInputPorts.insert(inputs.begin(), inputs.end());
        action.mOutputPorts.insert(outputs.begin(), outputs.end());
        Dispatch(action);
    }
    void Route(uint64_t id, std::unique_ptr<Tervan::Redux::Action> routed) {
        GraphActions::RouteAction action;
        action.mNodeId = id;
        action.mAction = std::move(routed);
        Dispatch(action);
    }
    void Rename(uint64_t id, const std::string& name) {
        auto setName = std::make_unique<NodeActions::SetName>();
        setName->mName = name;
        Route(id, std::move(setName));
    }

private:
    void Refresh() { mRegistry.AddConverters(mRoot->GetConverters()); }

    TestInjector mInjector;
    std::shared_ptr<EventLog> mLog = std::make_shared<EventLog>();
    std::mutex mMutex; // guards mSpecs and mFailNextCreate; a leaf lock
    std::deque<ProbeSpec> mSpecs;
    bool mFailNextCreate = false;
    ConverterRegistry mRegistry;
    std::unique_ptr<Node> mRoot;
};

// Keeps the pool's worker busy with a task queued at the default priority, so that it runs after what is queued
// already and before what is queued later.
class QueuedBlocker {
public:
    explicit QueuedBlocker(Tervan::Tasks::TaskExecutor& pool) : mState(std::make_shared<State>()) {
        pool.SubmitTask(
            [state = mState] {
                state->mStarted.count_down();
                state->mRelease.wait();
            },
            0);
    }
    ~QueuedBlocker() { Release(); }
    QueuedBlocker(const QueuedBlocker&) = delete;
    QueuedBlocker& operator=(const QueuedBlocker&) = delete;

    void WaitStarted() { mState->mStarted.wait(); }
    void Release() {
        if (!mReleased) {
            mReleased = true;
            mState->mRelease.count_down();
        }
    }

private:
    struct State {
        std::latch mStarted{1};
        std::latch mRelease{1};
    };
    std::shared_ptr<State> mState;
    bool mReleased = false;
};

// ---- Initial state and converters ----

TEST(GraphKernelTest, InitialStateConvertsToTheDocumentOfAnEmptyGraph) {
    Watchdog watchdog;
    GraphFixture graph;
    const std::string expected =
        R"({"graph":{"nodes":{},"pipes":{},"apiConnections":{}},"type":"Tervan::Graph::GraphState","plugins":[)"
        R"({"type":"Tervan::Graph::DisaggregatorNode"},{"type":"Tervan::Graph::AnalogCreatorNode"},)"
        R"({"type":"Tervan::Graph::AnalogRenderer"},{"type":"Tervan::Graph::AnalogStore"},)"
        R"({"type":"Tervan::Graph::AnalogMeasurer"},{"type":"Tervan::Graph::AnalogTriggerNode"},)"
        R"({"type":"Tervan::Graph::AnalogCalibrationFilter"},{"type":"Tervan::Graph::DigitalCreatorNode"},)"
        R"({"type":"Tervan::Graph::DigitalStore"},{"type":"Tervan::Graph::DigitalRenderer"},)"
        R"({"type":"Tervan::Graph::DigitalMeasurer"},{"type":"Tervan::Graph::DigitalTriggerNode"},)"
        R"({"type":"Tervan::Graph::DigitalExporterNode"},{"type":"Tervan::Graph::AnalogExporterNode"},)"
        R"({"type":"Tervan::Graph::AnalyzerNode"},{"type":"Tervan::Graph::UsbInterfaceNode"}],)"
        R"("name":"Vantix Graph","category":"Graph","memoryBytes":0,"executionState":"Stopped",)"
        R"("executionPriority":0,"apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},)"
        R"("serializationStatus":null})";
    EXPECT_EQ(graph.Json(), expected);
    EXPECT_EQ(graph.State()->GetTypeId(), GraphState::TypeId());
    EXPECT_EQ(Graph().GetTypeId().GetName(), "Tervan::Graph::Graph");
}

std::vector<std::string> NamesOf(const std::vector<std::unique_ptr<Tervan::Converter>>& converters) {
    std::vector<std::string> names;
    for (const auto& converter : converters) {
        names.push_back(converter->GetTypeName());
    }
    return names;
}

TEST(GraphKernelTest, ConvertersAreTheChildrensByAscendingIdThenTheGraphsOwn) {
    Watchdog watchdog;
    GraphFixture graph;
    const std::vector<std::string> own = {
        "Tervan::Graph::GraphState",
        "Tervan::Graph::NodeState",
        "Tervan::Graph::GraphActions::RouteAction",
        "Tervan::Graph::GraphActions::AddNode",
        "Tervan::Graph::GraphActions::RemoveNode",
        "Tervan::Graph::GraphActions::AddPipe",
        "Tervan::Graph::GraphActions::RemovePipe",
        "Tervan::Graph::GraphActions::ConnectApi",
        "Tervan::Graph::GraphActions::DisconnectApi",
        "Tervan::Graph::GraphActions::SetPlugins",
        "Tervan::Graph::GraphActions::SetPorts",
        "Tervan::Graph::GraphActions::Start",
        "Tervan::Graph::GraphActions::Stop",
        "Tervan::Graph::NodeActions::StartExecution",
    };
    EXPECT_EQ(NamesOf(graph.Root().GetConverters()), own);

    graph.AddNode(9, "Tervan::Graph::AnalogStore");
    graph.AddNode(4, "Tervan::Graph::UsbInterfaceNode");
    const KernelFactory factory;
    std::vector<std::string> expected = NamesOf(factory.Create("Tervan::Graph::UsbInterfaceNode")->GetConverters());
    for (const auto& name : NamesOf(factory.Create("Tervan::Graph::AnalogStore")->GetConverters())) {
        expected.push_back(name);
    }
    ASSERT_GT(expected.size(), 2u); // the USB kind also lists the raw byte vector's converter
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(NamesOf(graph.Root().GetConverters()), expected);

    graph.RemoveNode(4);
    graph.RemoveNode(9);
    EXPECT_EQ(NamesOf(graph.Root().GetConverters()), own);
}

TEST(GraphKernelTest, InitializeWithoutTaskExecutorProviderIsRefused) {
    TestInjector injector(1);
    Tervan::Graph::Graph graph;
    Tervan::Redux::ReduxStore store(graph.GetInitialState(), injector.Get());
    TestSupport::ExpectThrows<Tervan::TervanException>(
        [&] { graph.Initialize(store, InternalPipeDock(), Tervan::DependencyInjector(), {}); },
        "Unable to obtain desired interface", "no provider");
}

// ---- Building the graph ----

TEST(GraphKernelTest, AddNodeRecordsTheNamedChildAndItsLaterChanges) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddNode(3, "Tervan::Graph::DigitalStore", "digital");
    // Mirrored at once.
    ASSERT_NE(graph.Child(3), nullptr);
    EXPECT_EQ(graph.Child(3)->mName, "digital");
    EXPECT_EQ(graph.Child(3)->mExecutionState, NodeExecutionState::Invalid);

    // A routed action is in the graph state when its dispatch returns.
    graph.Rename(3, "renamed");
    EXPECT_EQ(graph.Child(3)->mName, "renamed");

    // A change the child makes itself arrives by its store notification.
    graph.AddProbe(4, {.tag = "4"});
    auto start = std::make_unique<NodeActions::StartExecution>();
    GraphActions::RouteAction route;
    route.mNodeId = 4;
    route.mAction = std::move(start);
    graph.Dispatch(route);
    Drain(graph.Pool());
    EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Executing);
    EXPECT_EQ(graph.State()->mExecutionState, NodeExecutionState::Stopped);
}

// A kernel learns the id of its node from its injector, for the lines it logs.
TEST(GraphKernelTest, EachChildsInjectorNamesItsOwnId) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddProbe(7, {.tag = "a", .logNodeId = true});
    graph.AddProbe(12, {.tag = "b", .logNodeId = true});
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"node id of a: 7", "node id of b: 12"}));
}

TEST(GraphKernelTest, RouteActionToAnIdThatIsNoChildThrowsOutOfRange) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddNode(1, "Tervan::Graph::DigitalStore");
    for (const uint64_t id : {uint64_t{0}, uint64_t{2}}) {
        const std::string before = graph.Json();
        try {
            graph.Rename(id, "x");
            ADD_FAILURE() << id << ": nothing thrown";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "map::at") << id;
        }
        EXPECT_EQ(graph.Json(), before) << id;
    }
}

// A routed action the child has no handler for is published as an equal state and named on one line with the child
// and its kind; one that a thunk of the node, of its kind, or its own Apply takes prints no such line.
TEST(GraphKernelTest, ARoutedActionWithNoHandlerIsLoggedWithTheNodeAndItsKind) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddNode(1, "Tervan::Graph::AnalogStore");
    graph.AddNode(2, "Tervan::Graph::DigitalStore");
    graph.AddProbe(3, {.tag = "3"});
    Drain(graph.Pool());
    using MakeAction = std::function<std::unique_ptr<Tervan::Redux::Action>()>;
    const MakeAction valueConfiguration = [] {
        return std::make_unique<Tervan::Graph::AnalogActions::SetValueConfiguration>();
    };
    const MakeAction rename = [] {
        auto setName = std::make_unique<NodeActions::SetName>();
        setName->mName = "renamed";
        return setName;
    };
    const MakeAction start = [] { return std::make_unique<NodeActions::StartExecution>(); };
    const MakeAction graphStop = [] { return std::make_unique<GraphActions::Stop>(); };
    struct Case {
        const char* name;
        uint64_t node;
        MakeAction action;
        std::string line; // empty: none
    };
    const Case cases[] = {
        {"a thunk of the node's kind", 1, valueConfiguration, ""},
        {"no thunk in a node of another kind", 2, valueConfiguration,
         "RouteAction to node 2 (Tervan::Graph::DigitalStore), which has no handler for "
         "Tervan::Graph::AnalogActions::SetValueConfiguration: nothing changed"},
        {"the action's own Apply", 2, rename, ""},
        {"a thunk every node has", 3, start, ""},
        {"a graph action", 3, graphStop,
         "RouteAction to node 3 (GraphKernelTest::ProbeKernel), which has no handler for "
         "Tervan::Graph::GraphActions::Stop: nothing changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::LockedStdoutCapture capture;
        const std::string before = graph.Json();
        graph.Route(c.node, c.action());
        std::vector<std::string> lines;
        for (const auto& line : capture.LinesStartingWith("RouteAction to node ")) {
            lines.push_back(line.substr(0, line.find(" [ ")));
        }
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        Drain(graph.Pool());
        if (!c.line.empty()) {
            EXPECT_EQ(graph.Json(), before);
        }
    }
}

TEST(GraphKernelTest, StartAndStopVisitTheChildrenInAscendingIdOrder) {
    Watchdog watchdog;
    GraphFixture graph;
    for (const uint64_t id : {7, 2, 5}) {
        graph.AddProbe(id, {.tag = std::to_string(id)});
    }
    graph.Dispatch(GraphActions::Start());
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"start 2", "start 5", "start 7"}));
    EXPECT_EQ(graph.State()->mExecutionState, NodeExecutionState::Executing);
    Drain(graph.Pool());
    for (const uint64_t id : {7, 2, 5}) {
        EXPECT_EQ(graph.Child(id)->mExecutionState, NodeExecutionState::Executing) << id;
    }

    // A child added while the graph runs stays as its kind starts until the next Start.
    graph.AddProbe(3, {.tag = "3"});
    Drain(graph.Pool());
    EXPECT_EQ(graph.Child(3)->mExecutionState, NodeExecutionState::Stopped);

    graph.Dispatch(GraphActions::Stop());
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"stop 2", "stop 3", "stop 5", "stop 7"}));
    EXPECT_EQ(graph.State()->mExecutionState, NodeExecutionState::Stopped);

    graph.Dispatch(GraphActions::Start());
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"start 2", "start 3", "start 5", "start 7"}));
    Drain(graph.Pool());
    EXPECT_EQ(graph.Child(3)->mExecutionState, NodeExecutionState::Executing);
}

// A change of the graph's own ports (a bridge's) restarts the graph: children whose work runs on across a restart are
// suspended and started again, not shut down, the others stopped and started; a stop in place of the start that
// follows a suspension shuts the suspended ones down; a Stop of the graph shuts every child down.
TEST(GraphKernelTest, ARestartAroundTheGraphsPortsSuspendsTheChildrenThatKeepTheirWork) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.SetGraphPorts({}, {{"out", MakePort(2, {kRecordType})}});
    graph.AddProbe(2, {.tag = "2", .keepsWork = true});
    graph.AddProbe(3, {.tag = "3"});
    graph.Dispatch(GraphActions::Start());
    graph.Log().Take();
    PipeReader out = graph.Root().ConnectOutput("out", 0);
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"suspend 2", "stop 3", "start 2", "start 3"}));
    EXPECT_EQ(graph.State()->mExecutionState, NodeExecutionState::Executing);

    NodeActions::StopExecution suspend;
    suspend.mResumes = true;
    graph.Root().Dispatch(suspend);
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"suspend 2", "stop 3"}));
    graph.Root().Dispatch(NodeActions::StopExecution());
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"stop 2", "stop 3"}));
    // The next start is a Start again, not a resume.
    graph.Dispatch(GraphActions::Start());
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"start 2", "start 3"}));
    graph.Dispatch(GraphActions::Stop());
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"stop 2", "stop 3"}));
}

// The graph's own ports connected while it runs, one key at a time (as a bridge connects) or all under one suspension
// (as an instance wires the ports a SetPorts declared): the resume starts again exactly the children that were
// executing before it. A child added since stays as it was, valid or not, and makes nothing fail; one that fails to
// start again stays stopped with its line and its kernel shut down, while the others run on and the graph executes. A
// stopped graph starts nothing. Either way every key is wired: a record pushed into each input index leaves by the
// output index it is piped to, and the graph state shows each child as it is once the resume returns.
TEST(GraphKernelTest, AResumeAfterTheGraphsPortsAreConnectedStartsExactlyTheChildrenThatWereExecuting) {
    constexpr auto Stopped = NodeExecutionState::Stopped;
    constexpr auto Executing = NodeExecutionState::Executing;
    const std::vector<std::string> restart = {"suspend 2", "stop 3", "start 2", "start 3"};
    struct Case {
        const char* name;
        bool running;
        // Child 3's own spec beside its tag.
        ProbeSpec three;
        // A child added after the graph's Start, as id 5.
        std::optional<ProbeSpec> newcomer;
        // The kernels' events of the first restart, and of each later one.
        std::vector<std::string> first;
        std::vector<std::string> later;
        std::map<uint64_t, NodeExecutionState> children;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"a stopped graph", false, {}, std::nullopt, {}, {}, {{2, Stopped}, {3, Stopped}}, {}},
        {"an executing graph", true, {}, std::nullopt, restart, restart, {{2, Executing}, {3, Executing}}, {}},
        {"a valid child added since",
         true,
         {},
         ProbeSpec{.tag = "5"},
         restart,
         restart,
         {{2, Executing}, {3, Executing}, {5, Stopped}},
         {}},
        {"an invalid child added since",
         true,
         {},
         ProbeSpec{.tag = "5", .valid = false},
         restart,
         restart,
         {{2, Executing}, {3, Executing}, {5, Stopped}},
         {}},
        // Its work runs on across a restart: its node shuts the kernel down once the start has failed.
        {"a child that fails to start again",
         true,
         {.failRestart = true, .keepsWork = true},
         std::nullopt,
         {"suspend 2", "suspend 3", "start 2", "start 3", "stop 3"},
         {"suspend 2", "start 2"},
         {{2, Executing}, {3, Stopped}},
         {"Node 3 stays stopped: its start failed: probe start refused"}},
    };
    for (const bool oneSuspension : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (oneSuspension ? ", one suspension" : ", one key at a time"));
            Watchdog watchdog;
            GraphFixture graph;
            graph.SetGraphPorts({{"in", MakePort(2, {kRecordType})}}, {{"out", MakePort(2, {kRecordType})}});
            for (uint64_t index = 0; index < 2; ++index) {
                graph.AddPipe(1 + index, 0, "in", 0, "out", index, index);
            }
            graph.AddProbe(2, {.tag = "2", .keepsWork = true});
            ProbeSpec three = c.three;
            three.tag = "3";
            graph.AddProbe(3, three);
            if (c.running) {
                graph.Dispatch(GraphActions::Start());
            }
            if (c.newcomer) {
                graph.AddProbe(5, *c.newcomer);
            }
            Drain(graph.Pool());
            graph.Log().Take();

            const TestSupport::LockedStdoutCapture capture;
            NodeActions::StopExecution suspend;
            suspend.mResumes = true;
            if (oneSuspension && c.running) {
                graph.Root().Dispatch(suspend);
            }
            std::vector<PipeWriter> inputs(2);
            std::vector<PipeReader> outputs;
            for (uint64_t index = 0; index < 2; ++index) {
                graph.Root().ConnectInput(PipeReader(inputs[index]), "in", index);
                outputs.push_back(graph.Root().ConnectOutput("out", index));
            }
            if (oneSuspension && c.running) {
                // The children's updates queued by the suspension are applied before the resume.
                Drain(graph.Pool());
                graph.Root().Dispatch(NodeActions::StartExecution());
            }
            // The graph state shows every child as it is at once, before any queued update.
            std::map<uint64_t, NodeExecutionState> shown;
            const auto resumed = graph.State();
            for (const auto& [id, child] : resumed->mNodes) {
                shown[id] = child->mExecutionState;
            }
            EXPECT_EQ(shown, c.children);

            std::vector<std::string> events = c.first;
            for (int key = 1; key < (oneSuspension ? 1 : 4) && c.running; ++key) {
                events.insert(events.end(), c.later.begin(), c.later.end());
            }
            EXPECT_EQ(graph.Log().Take(), events);
            std::vector<std::string> lines;
            for (const auto& line : capture.LinesStartingWith("Node ")) {
                lines.push_back(line.substr(0, line.find(" [ ")));
            }
            EXPECT_EQ(lines, c.lines);
            Drain(graph.Pool());
            EXPECT_EQ(graph.State()->mExecutionState, c.running ? Executing : Stopped);
            for (const auto& [id, expected] : c.children) {
                EXPECT_EQ(graph.Child(id)->mExecutionState, expected) << id;
            }
            EXPECT_EQ(graph.State()->mInputPorts.at("in").mAttachedIndexes, (std::vector<uint64_t>{0, 1}));
            EXPECT_EQ(graph.State()->mOutputPorts.at("out").mAttachedIndexes, (std::vector<uint64_t>{0, 1}));
            for (uint64_t index = 0; index < 2; ++index) {
                inputs[index].Push(MakeRecord(10 + index));
                ASSERT_TRUE(outputs[index].HasData()) << index;
                EXPECT_EQ(ValueOf(outputs[index].Pop()), 10 + index);
            }
        }
    }
}

// Random lists of the ways a graph's children and its own ports change (children added, valid or not, or failing every
// start after their first, and removed; Start and Stop; a port index connected or disconnected as a bridge does it; a
// few toggled under one suspension as an instance wires a SetPorts), each followed by the graph's execution state and
// every child's, against a model: a port change in a running graph starts again exactly the children that were
// executing, and nothing else.
TEST(GraphKernelTest, RandomChildAndPortChangesLeaveEveryNodeAsTheModelSays) {
    constexpr auto Stopped = NodeExecutionState::Stopped;
    constexpr auto Executing = NodeExecutionState::Executing;
    constexpr auto Invalid = NodeExecutionState::Invalid;
    constexpr uint64_t kIndexes = 4;
    struct Child {
        bool valid = true;
        bool failRestart = false;
        int starts = 0;
        NodeExecutionState state = Stopped;
    };
    struct Model {
        bool running = false;
        std::map<uint64_t, Child> children;

        // A kernel start of `child`: whether it succeeds.
        static bool KernelStart(Child& child) { return !(child.failRestart && child.starts++ > 0); }
        // Whether the Start is refused.
        bool Start() {
            bool anyInvalid = false;
            for (auto& [id, child] : children) {
                if (child.state != Executing) {
                    child.state = child.valid ? Stopped : Invalid;
                    anyInvalid = anyInvalid || !child.valid;
                }
            }
            if (anyInvalid) {
                return true;
            }
            std::vector<Child*> started;
            for (auto& [id, child] : children) {
                const bool wasExecuting = child.state == Executing;
                if (!KernelStart(child)) {
                    if (!wasExecuting) {
                        child.state = Stopped;
                    }
                    for (Child* other : started) {
                        other->state = Stopped;
                    }
                    return true;
                }
                child.state = Executing;
                if (!wasExecuting) {
                    started.push_back(&child);
                }
            }
            running = true;
            return false;
        }
        void Stop() {
            running = false;
            for (auto& [id, child] : children) {
                child.state = Stopped;
            }
        }
        void PortChange() {
            if (!running) {
                return;
            }
            for (auto& [id, child] : children) {
                if (child.state == Executing) {
                    child.state = KernelStart(child) ? Executing : Stopped;
                }
            }
        }
    };

    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Watchdog watchdog;
        std::mt19937 random(seed);
        const auto chance = [&random](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(random) < percent;
        };
        GraphFixture graph;
        graph.SetGraphPorts({{"in", MakePort(kIndexes, {kRecordType})}}, {});
        std::vector<PipeWriter> writers(kIndexes);
        std::vector<bool> connected(kIndexes, false);
        const auto toggle = [&](uint64_t index) {
            if (connected[index]) {
                graph.Root().DisconnectInput("in", index);
            } else {
                graph.Root().ConnectInput(PipeReader(writers[index]), "in", index);
            }
            connected[index] = !connected[index];
        };
        Model model;
        uint64_t nextId = 1;
        const TestSupport::LockedStdoutCapture quiet;
        for (int step = 0; step < 40; ++step) {
            std::string what;
            switch (std::uniform_int_distribution<int>(0, 5)(random)) {
                case 0: {
                    Child child;
                    child.valid = !chance(25);
                    child.failRestart = chance(25);
                    const uint64_t id = nextId++;
                    graph.AddProbe(id,
                                   {.tag = std::to_string(id), .valid = child.valid, .failRestart = child.failRestart});
                    model.children.emplace(id, child);
                    what = "add " + std::to_string(id);
                    break;
                }
                case 1: {
                    if (model.children.empty()) {
                        continue;
                    }
                    auto victim = model.children.begin();
                    std::advance(victim, std::uniform_int_distribution<size_t>(0, model.children.size() - 1)(random));
                    graph.RemoveNode(victim->first);
                    what = "remove " + std::to_string(victim->first);
                    model.children.erase(victim);
                    break;
                }
                case 2: {
                    what = "start";
                    const bool refused = model.Start();
                    bool threw = false;
                    try {
                        graph.Dispatch(GraphActions::Start());
                    } catch (const std::runtime_error&) {
                        threw = true;
                    }
                    EXPECT_EQ(threw, refused) << what;
                    break;
                }
                case 3:
                    what = "stop";
                    model.Stop();
                    graph.Dispatch(GraphActions::Stop());
                    break;
                case 4: {
                    const auto index = std::uniform_int_distribution<uint64_t>(0, kIndexes - 1)(random);
                    what = "toggle " + std::to_string(index);
                    toggle(index);
                    model.PortChange();
                    break;
                }
                case 5: {
                    what = "toggle all under one suspension";
                    const bool suspends = graph.State()->mExecutionState == Executing;
                    if (suspends) {
                        NodeActions::StopExecution suspend;
                        suspend.mResumes = true;
                        graph.Root().Dispatch(suspend);
                    }
                    for (uint64_t index = 0; index < kIndexes; ++index) {
                        toggle(index);
                    }
                    if (suspends) {
                        graph.Root().Dispatch(NodeActions::StartExecution());
                    }
                    model.PortChange();
                    break;
                }
            }
            Drain(graph.Pool());
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            ASSERT_EQ(graph.State()->mExecutionState, model.running ? Executing : Stopped);
            std::map<uint64_t, NodeExecutionState> states;
            const auto state = graph.State();
            for (const auto& [id, child] : state->mNodes) {
                states[id] = child->mExecutionState;
            }
            std::map<uint64_t, NodeExecutionState> expected;
            for (const auto& [id, child] : model.children) {
                expected[id] = child.state;
            }
            ASSERT_EQ(states, expected);
        }
    }
}

// In a running graph, a child that a pipe change leaves valid but stopped starts: one whose only input was removed and
// added back goes on with what its input queued meanwhile. In a stopped graph nothing starts.
TEST(GraphKernelTest, AChildThatAPipeChangeLeavesValidInARunningGraphStarts) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.SetGraphPorts({{"in", MakePort(1, {kRecordType})}}, {{"out", MakePort(1, {kRecordType})}});
    graph.AddProbe(4, {.tag = "4",
                       .inputs = {{"in", MakePort(1, {kRecordType})}},
                       .outputs = {{"out", MakePort(1, {kRecordType})}},
                       .needsInputs = true});
    graph.AddPipe(1, 0, "in", 4, "in");
    graph.AddPipe(2, 4, "out", 0, "out");
    graph.Dispatch(GraphActions::Start());
    graph.Log().Take();

    graph.RemovePipe(1);
    EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Invalid);
    graph.AddPipe(1, 0, "in", 4, "in");
    EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Executing);
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"stop 4", "start 4"}));

    graph.Dispatch(GraphActions::Stop());
    graph.RemovePipe(1);
    graph.AddPipe(1, 0, "in", 4, "in");
    EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Stopped);
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"stop 4"}));
}

// A child added with its pipes to a running graph was never started: the pipe edits that make it valid leave it
// Stopped, until the graph's next Start or a StartExecution of its own; and once started, a pipe edit that takes it
// out of Executing and back starts it again.
TEST(GraphKernelTest, AChildAddedWithItsPipesToARunningGraphWaitsForAStart) {
    struct Case {
        const char* name;
        bool ownStart;
    };
    for (const Case& c : {Case{"the graph's Start", false}, Case{"its own StartExecution", true}}) {
        SCOPED_TRACE(c.name);
        Watchdog watchdog;
        GraphFixture graph;
        graph.SetGraphPorts({{"in", MakePort(1, {kRecordType})}}, {{"out", MakePort(1, {kRecordType})}});
        graph.Dispatch(GraphActions::Start());
        graph.AddProbe(4, {.tag = "4",
                           .inputs = {{"in", MakePort(1, {kRecordType})}},
                           .outputs = {{"out", MakePort(1, {kRecordType})}},
                           .needsInputs = true});
        graph.AddPipe(1, 0, "in", 4, "in");
        graph.AddPipe(2, 4, "out", 0, "out");
        Drain(graph.Pool());
        EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Stopped);
        graph.RemovePipe(1);
        graph.AddPipe(1, 0, "in", 4, "in");
        EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Stopped);
        EXPECT_EQ(graph.Log().Take(), std::vector<std::string>{});

        if (c.ownStart) {
            graph.Route(4, std::make_unique<NodeActions::StartExecution>());
        } else {
            graph.Dispatch(GraphActions::Start());
        }
        Drain(graph.Pool());
        EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Executing);
        graph.RemovePipe(1);
        EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Invalid);
        graph.AddPipe(1, 0, "in", 4, "in");
        EXPECT_EQ(graph.Child(4)->mExecutionState, NodeExecutionState::Executing);
        EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"start 4", "stop 4", "start 4"}));
    }
}

TEST(GraphKernelTest, ARefusedStartLeavesEveryNodeAsItWas) {
    Watchdog watchdog;
    const std::string transition = "Only Stopped->Executing is a valid transition to NodeExecutionState::Executing";
    constexpr auto Stopped = NodeExecutionState::Stopped;
    constexpr auto Executing = NodeExecutionState::Executing;
    constexpr auto Invalid = NodeExecutionState::Invalid;
    struct Case {
        const char* name;
        // Probes 2 and 7 are valid and, with a running graph, started before probe 5 and then probe 3 are added.
        bool running;
        ProbeSpec five;
        std::string error;
        // What the refused Start did to the kernels.
        std::vector<std::string> events;
        NodeExecutionState graph;
        std::map<uint64_t, NodeExecutionState> children;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"an invalid child in a stopped graph: nothing starts",
         false,
         {.tag = "5", .valid = false},
         transition,
         {},
         Stopped,
         {{2, Stopped}, {3, Stopped}, {5, Invalid}, {7, Stopped}},
         {"Start refused: node 5 is Invalid"}},
        {"a child whose kernel fails to start in a stopped graph: those started before it stop again",
         false,
         {.tag = "5", .failStart = true},
         "probe start refused",
         {"start 2", "start 3", "start 5", "stop 2", "stop 3"},
         Stopped,
         {{2, Stopped}, {3, Stopped}, {5, Stopped}, {7, Stopped}},
         {}},
        {"an invalid child in a running graph: the running children run on, the stopped one stays stopped",
         true,
         {.tag = "5", .valid = false},
         transition,
         {},
         Executing,
         {{2, Executing}, {3, Stopped}, {5, Invalid}, {7, Executing}},
         {"Start refused: node 5 is Invalid"}},
        {"a child whose kernel fails to start in a running graph: only what this start started stops again",
         true,
         {.tag = "5", .failStart = true},
         "probe start refused",
         {"start 2", "start 3", "start 5", "stop 3"},
         Executing,
         {{2, Executing}, {3, Stopped}, {5, Stopped}, {7, Executing}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphFixture graph;
        graph.AddProbe(2, {.tag = "2"});
        graph.AddProbe(7, {.tag = "7"});
        if (c.running) {
            graph.Dispatch(GraphActions::Start());
        }
        graph.AddProbe(5, c.five);
        graph.AddProbe(3, {.tag = "3"});
        Drain(graph.Pool());
        graph.Log().Take();

        const TestSupport::LockedStdoutCapture capture;
        EXPECT_EQ(RuntimeErrorMessage([&] { graph.Dispatch(GraphActions::Start()); }), c.error);
        EXPECT_EQ(graph.Log().Take(), c.events);
        std::vector<std::string> lines;
        for (const auto& line : capture.LinesStartingWith("Start refused: ")) {
            lines.push_back(line.substr(0, line.find(" [ ")));
        }
        EXPECT_EQ(lines, c.lines);

        Drain(graph.Pool());
        EXPECT_EQ(graph.State()->mExecutionState, c.graph);
        for (const auto& [id, expected] : c.children) {
            EXPECT_EQ(graph.Child(id)->mExecutionState, expected) << id;
        }

        // Without the child that refused, the next Start starts every child.
        graph.RemoveNode(5);
        graph.Dispatch(GraphActions::Start());
        Drain(graph.Pool());
        EXPECT_EQ(graph.State()->mExecutionState, Executing);
        for (const uint64_t id : {2, 3, 7}) {
            EXPECT_EQ(graph.Child(id)->mExecutionState, Executing) << id;
        }
    }
}

TEST(GraphKernelTest, AFailedChildConstructionLeavesNoRecordedNode) {
    Watchdog watchdog;
    struct Case {
        const char* name;
        std::function<void(GraphFixture&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"kernel not created", [](GraphFixture& graph) { graph.FailNextCreate(); }, "no kernel"},
        {"kernel initialisation throws",
         [](GraphFixture& graph) { graph.QueueProbe({.tag = "bad", .failInitialize = true}); }, "probe refused"},
    };
    for (const auto& c : cases) {
        GraphFixture graph;
        graph.AddNode(1, "Tervan::Graph::DigitalStore");
        const std::string before = graph.Json();
        c.arrange(graph);
        EXPECT_EQ(RuntimeErrorMessage([&] { graph.AddNode(5, "Tervan::Graph::AnalogStore"); }), c.message) << c.name;
        EXPECT_EQ(graph.Json(), before) << c.name;
        EXPECT_EQ(graph.State()->mNodes.count(5), 0u) << c.name;
        // The id is free again, and a child made under it is complete.
        graph.AddNode(5, "Tervan::Graph::AnalogStore", "second try");
        EXPECT_EQ(graph.Child(5)->mName, "second try") << c.name;
        graph.RemoveNode(5);
    }
}

// ---- Refused actions ----

// Graph ports "in" (types B) and "out" (types A); probes 1 (out: 1 index of A and B; in: 2 indexes of B; offers
// ProbeApi and accepts it at indexes up to 3), 2 (in: 1 index of C; accepts OtherApi) and a stand-in kind at 3; pipe
// 10 from the graph's "in" to 1's "in" 0; interface connection 20 from 1 to 1.
class GraphKernelRefusedActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph.DispatchJson(R"({"type":"Tervan::Graph::GraphActions::SetPorts",)"
                           R"("inputPorts":{"in":{"length":1,"supportedDataTypes":["B"],"attachedIndexes":[]}},)"
                           R"("outputPorts":{"out":{"length":1,"supportedDataTypes":["A"],"attachedIndexes":[]}}})");
        graph.AddProbe(1, {.tag = "1",
                           .inputs = {{"in", MakePort(2, {"B"})}},
                           .outputs = {{"out", MakePort(1, {"A", "B"})}},
                           .apiProvided = "ProbeApi",
                           .apisAccepted = AcceptedApis{{"ProbeApi"}, 3, {}}});
        graph.AddProbe(
            2, {.tag = "2", .inputs = {{"in", MakePort(1, {"C"})}}, .apisAccepted = AcceptedApis{{"OtherApi"}, 0, {}}});
        graph.AddProbe(3, {.tag = "3"});
        graph.AddPipe(10, 0, "in", 1, "in");
        graph.ConnectApi(20, 1, 1, 0);
        Drain(graph.Pool());
        graph.Log().Take();
    }

    GraphFixture graph;
};

std::string AddPipeJson(uint64_t id,
                        uint64_t fromNode,
                        const std::string& fromPort,
                        uint64_t fromIndex,
                        uint64_t toNode,
                        const std::string& toPort,
                        uint64_t toIndex) {
    return R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":)" + std::to_string(id) +
           R"(,"pipe":{"from":{"nodeId":)" + std::to_string(fromNode) + R"(,"portName":")" + fromPort +
           R"(","portIndex":)" + std::to_string(fromIndex) + R"(},"to":{"nodeId":)" + std::to_string(toNode) +
           R"(,"portName":")" + toPort + R"(","portIndex":)" + std::to_string(toIndex) + "}}}";
}

std::string ConnectApiJson(uint64_t id, uint64_t from, uint64_t to, uint64_t index) {
    return R"({"type":"Tervan::Graph::GraphActions::ConnectApi","id":)" + std::to_string(id) +
           R"(,"connection":{"fromNodeId":)" + std::to_string(from) + R"(,"toNodeId":)" + std::to_string(to) +
           R"(,"toApiIndex":)" + std::to_string(index) + "}}";
}

TEST_F(GraphKernelRefusedActionTest, EveryRefusalLeavesTheGraphStateAndTheChildrenAsTheyWere) {
    Watchdog watchdog;
    const std::string addNode = R"({"type":"Tervan::Graph::GraphActions::AddNode","name":"n","id":)";
    const std::string removeNode = R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":)";
    const std::string removePipe = R"({"type":"Tervan::Graph::GraphActions::RemovePipe","id":)";
    const std::string disconnectApi = R"({"type":"Tervan::Graph::GraphActions::DisconnectApi","id":)";
    const std::string setPorts = R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{},"outputPorts":{}})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {addNode + R"(0,"nodeType":"Nope"})", "A node cannot be given Id 0; this Id is reserved for the Graph"},
        {addNode + R"(1,"nodeType":"Nope"})", "Node with specified id already exists"},
        {addNode + R"(7,"nodeType":"Tervan::Graph::analogStore"})",
         "mNodeType does not match any of the types in mPlugins"},
        {removeNode + "7}", "Node with specified id does not exist"},
        {removeNode + "1}", "Cannot remove node that still has pipe connections"},
        {AddPipeJson(10, 1, "out", 0, 0, "out", 0), "Pipe with specified id already exists"},
        {AddPipeJson(11, 7, "out", 0, 0, "out", 0), "Node with the specified mNodeId does not exist"},
        {AddPipeJson(11, 1, "out", 0, 7, "in", 0), "Node with the specified mNodeId does not exist"},
        {AddPipeJson(11, 3, "out", 0, 0, "out", 0), "Node with the specified Port does not exist"},
        {AddPipeJson(11, 1, "in", 0, 0, "out", 0), "Node with the specified Port does not exist"},
        {AddPipeJson(11, 1, "out", 1, 0, "out", 0), "Index is out of range"},
        {AddPipeJson(11, 1, "out", 0, 1, "in", 0), "Port index is already occupied"},
        {AddPipeJson(11, 0, "in", 0, 1, "in", 1), "Port index is already occupied"},
        {AddPipeJson(11, 0, "nope", 0, 1, "in", 1), "Graph port does not exist"},
        {AddPipeJson(11, 1, "out", 0, 0, "in", 0), "Graph port does not exist"},
        {AddPipeJson(11, 1, "out", 0, 0, "out", 1), "Port index is invalid"},
        {AddPipeJson(11, 1, "out", 0, 2, "in", 0), "The specified ports do not share a common data type"},
        {removePipe + "99}", "Pipe with specified id does not exist"},
        {ConnectApiJson(20, 1, 2, 0), "Provided id already exists in mApiConnections"},
        {ConnectApiJson(21, 7, 1, 0), "Node does not exist at the provided id"},
        {ConnectApiJson(21, 1, 7, 0), "Node does not exist at the provided id"},
        {ConnectApiJson(21, 1, 2, 0), "The two provided nodes do not have compatible APIs"},
        // Recorded, then found to have no interface to hand over: the record goes again.
        {ConnectApiJson(21, 3, 2, 0), "Cannot set Api to nullptr.  Use ClearApi instead."},
        {ConnectApiJson(21, 2, 1, 1), "Cannot set Api to nullptr.  Use ClearApi instead."},
        {disconnectApi + "99}", "Provided id does not exist in mApiConnections"},
        {setPorts, "Cannot issue SetPorts when there are existing port connections to the Graph"},
    };
    for (const auto& [text, message] : cases) {
        const std::string before = graph.Json();
        EXPECT_EQ(RuntimeErrorMessage([&] { graph.DispatchJson(text); }), message) << text;
        EXPECT_EQ(graph.Json(), before) << text;
        Drain(graph.Pool());
        EXPECT_EQ(graph.Log().Take(), std::vector<std::string>()) << text;
    }
}

TEST(GraphKernelTest, SetPortsWithAnInvalidPortIsRefused) {
    Watchdog watchdog;
    GraphFixture graph;
    const std::string before = graph.Json();
    const std::vector<std::string> ports = {
        R"({"length":0,"supportedDataTypes":["A"],"attachedIndexes":[]})",
        R"({"length":1,"supportedDataTypes":[],"attachedIndexes":[]})",
        R"({"length":1,"supportedDataTypes":["A"],"attachedIndexes":[0]})",
    };
    for (const auto& port : ports) {
        const std::string text =
            R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"p":)" + port + R"(},"outputPorts":{}})";
        EXPECT_EQ(RuntimeErrorMessage([&] { graph.DispatchJson(text); }),
                  "Cannot issue SetPorts that contain invalid Ports")
            << port;
        EXPECT_EQ(graph.Json(), before) << port;
    }
}

TEST(GraphKernelTest, SetPluginsChangesNothing) {
    Watchdog watchdog;
    GraphFixture graph;
    const std::string before = graph.Json();
    const auto previous = graph.State();
    graph.DispatchJson(R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":[{"type":"X"}]})");
    EXPECT_NE(graph.State(), previous);
    EXPECT_EQ(graph.Json(), before);
}

// ---- Data through the graph ----

TEST(GraphKernelTest, PassThroughGraphDeliversPushedRecordsInOrder) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.DispatchJson(std::string(R"({"type":"Tervan::Graph::GraphActions::SetPorts",)") +
                       R"("inputPorts":{"in":{"length":1,"supportedDataTypes":[")" + kRecordType +
                       R"("],"attachedIndexes":[]}},)" + R"("outputPorts":{"out":{"length":1,"supportedDataTypes":[")" +
                       kRecordType + R"("],"attachedIndexes":[]}}})");
    graph.DispatchJson(AddPipeJson(1, 0, "in", 0, 0, "out", 0));
    // Neither side is a child: nothing mirrored, and the graph's own ports are untouched.
    EXPECT_TRUE(graph.State()->mInputPorts.at("in").mAttachedIndexes.empty());
    EXPECT_TRUE(graph.State()->mOutputPorts.at("out").mAttachedIndexes.empty());

    PipeWriter client;
    graph.Root().ConnectInput(PipeReader(client), "in", 0);
    PipeReader results = graph.Root().ConnectOutput("out", 0);
    for (uint64_t value = 0; value < 100; ++value) {
        client.Push(MakeRecord(value));
    }
    for (uint64_t value = 0; value < 100; ++value) {
        ASSERT_TRUE(results.HasData()) << value;
        EXPECT_EQ(ValueOf(results.Pop()), value);
    }
    EXPECT_FALSE(results.HasData());
}

TEST(GraphKernelTest, PipesThroughAChildAreRecordedByTheChildAndCarryRecords) {
    Watchdog watchdog;
    GraphFixture graph(2);
    graph.SetGraphPorts({{"in", MakePort(1, {kRecordType})}}, {{"out", MakePort(1, {kRecordType})}});
    graph.AddProbe(4, {.tag = "4",
                       .inputs = {{"in", MakePort(1, {"other", kRecordType})}},
                       .outputs = {{"out", MakePort(1, {kRecordType})}}});
    graph.AddPipe(1, 0, "in", 4, "in");
    graph.AddPipe(2, 4, "out", 0, "out");
    // The child recorded both connections, and the graph state shows them at once.
    EXPECT_EQ(graph.Child(4)->mInputPorts.at("in").mAttachedIndexes, std::vector<uint64_t>{0});
    EXPECT_EQ(graph.Child(4)->mOutputPorts.at("out").mAttachedIndexes, std::vector<uint64_t>{0});

    PipeWriter client;
    graph.Root().ConnectInput(PipeReader(client), "in", 0);
    PipeReader results = graph.Root().ConnectOutput("out", 0);
    std::latch arrived(50);
    auto registration = results.RegisterDataCallback([&](Tervan::Graph::WorkingToken) { arrived.count_down(); });
    graph.Dispatch(GraphActions::Start());
    for (uint64_t value = 0; value < 50; ++value) {
        client.Push(MakeRecord(value));
    }
    arrived.wait();
    registration.Reset();
    for (uint64_t value = 0; value < 50; ++value) {
        ASSERT_TRUE(results.HasData());
        EXPECT_EQ(ValueOf(results.Pop()), value);
    }

    graph.RemovePipe(2);
    graph.RemovePipe(1);
    EXPECT_TRUE(graph.Child(4)->mInputPorts.at("in").mAttachedIndexes.empty());
    EXPECT_TRUE(graph.Child(4)->mOutputPorts.at("out").mAttachedIndexes.empty());
    EXPECT_TRUE(graph.State()->mPipes.empty());
    // The graph input can feed a new pipe after its old one went.
    graph.AddPipe(3, 0, "in", 4, "in");
    EXPECT_EQ(graph.Child(4)->mInputPorts.at("in").mAttachedIndexes, std::vector<uint64_t>{0});
    graph.Dispatch(GraphActions::Stop());
}

// ---- Memory figures ----

// A child that does not take its input shows the growing backlog in the graph state while it grows.
TEST(GraphKernelTest, AChildsBacklogShowsInTheGraphStateWhileItGrows) {
    Watchdog watchdog;
    GraphFixture graph(2);
    graph.SetGraphPorts({{"in", MakePort(1, {kRecordType})}}, {});
    graph.AddProbe(4, {.tag = "4", .inputs = {{"in", MakePort(1, {kRecordType})}}});
    graph.AddPipe(1, 0, "in", 4, "in");
    PipeWriter client;
    graph.Root().ConnectInput(PipeReader(client), "in", 0);
    // Not started: nothing takes the records.
    const auto record = std::make_shared<Tervan::Graph::VectorData<uint64_t>>(std::vector<uint64_t>(kBytesPerMiB / 8));
    uint64_t queued = 0;
    for (int round = 1; round <= 4; ++round) {
        for (int i = 0; i < 8; ++i) {
            client.Push(record);
            queued += record->GetMemoryBytes();
        }
        EXPECT_TRUE(TestSupport::WaitForNodeState(
            graph.Root(),
            [&](const NodeState& state) {
                return dynamic_cast<const GraphState&>(state).mNodes.at(4)->mMemoryBytes >= queued;
            }))
            << "round " << round << ": " << graph.Child(4)->mMemoryBytes << " of " << queued;
    }
}

// Every child's figure reaches the graph state, also one its kernel reported while the child was being added, when
// the child's store applied it before the graph followed the child.
TEST(GraphKernelTest, MemoryReportedWhileAChildInitialisesReachesTheGraphState) {
    Watchdog watchdog(std::chrono::seconds(120));
    GraphFixture graph(2);
    constexpr uint64_t kChildren = 400;
    constexpr int64_t kReported = 5 * kBytesPerMiB;
    for (uint64_t id = 1; id <= kChildren; ++id) {
        graph.AddProbe(id, {.tag = std::to_string(id), .initialMemory = kReported});
    }
    const auto stale = [&](const NodeState& state) {
        uint64_t count = 0;
        for (const auto& [id, child] : dynamic_cast<const GraphState&>(state).mNodes) {
            count += child->mMemoryBytes == static_cast<uint64_t>(kReported) ? 0 : 1;
        }
        return count;
    };
    // Generous for a loaded machine under a sanitizer; only a stale figure makes it run out.
    EXPECT_TRUE(TestSupport::WaitForNodeState(
        graph.Root(), [&](const NodeState& state) { return stale(state) == 0; }, std::chrono::seconds(60)))
        << stale(*graph.Root().GetState()) << " of " << kChildren << " children show a stale figure";
}

// ---- Interfaces ----

TEST(GraphKernelTest, InterfacesAreHandedOverAndTakenBackByIndex) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddProbe(1, {.tag = "1", .apiProvided = "ProbeApi"});
    graph.AddProbe(2, {.tag = "2", .apiProvided = "ProbeApi"});
    graph.AddProbe(5, {.tag = "5", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    graph.ConnectApi(10, 1, 5, 3);
    graph.ConnectApi(11, 2, 5, 1);
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"set 5 3 from 1", "set 5 1 from 2"}));
    EXPECT_EQ(graph.State()->mApiConnections.size(), 2u);

    graph.DisconnectApi(10);
    EXPECT_EQ(graph.Log().Take(), std::vector<std::string>{"clear 5 3"});
    EXPECT_EQ(graph.State()->mApiConnections.count(10), 0u);
    EXPECT_EQ(graph.State()->mApiConnections.count(11), 1u);
}

TEST(GraphKernelTest, DisconnectApiLeavesAConsumerThatIsGoneOrReplacedAlone) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddProbe(1, {.tag = "1", .apiProvided = "ProbeApi"});
    graph.AddProbe(5, {.tag = "old 5", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    graph.ConnectApi(10, 1, 5, 0);
    graph.RemoveNode(5);
    // The connection outlives its consumer; taking it back touches no child.
    EXPECT_EQ(graph.State()->mApiConnections.count(10), 1u);
    graph.DisconnectApi(10);
    EXPECT_EQ(graph.State()->mApiConnections.count(10), 0u);

    graph.AddProbe(5, {.tag = "old 5", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    graph.ConnectApi(11, 1, 5, 0);
    graph.RemoveNode(5);
    graph.AddProbe(5, {.tag = "new 5", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    graph.ConnectApi(12, 1, 5, 0);
    Drain(graph.Pool());
    graph.Log().Take();
    // Connection 11 was made with the child removed before; the new child's slot 0 belongs to connection 12.
    graph.DisconnectApi(11);
    Drain(graph.Pool());
    EXPECT_EQ(graph.Log().Take(), std::vector<std::string>{});
    graph.DisconnectApi(12);
    EXPECT_EQ(graph.Log().Take(), std::vector<std::string>{"clear new 5 0"});
}

// The removal of a child that lends its interface tells the consumer holding it through the connection (the interface
// stays with it), whether the graph runs or not; not a consumer that gave it back, nor a later child under the same id.
TEST(GraphKernelTest, RemovingAProviderTellsOnlyTheConsumersThatHoldItsInterface) {
    Watchdog watchdog;
    GraphFixture graph;
    const auto told = [&] {
        Drain(graph.Pool());
        std::vector<std::string> events;
        for (auto& event : graph.Log().Take()) {
            if (event.rfind("provider of ", 0) == 0 || event.rfind("clear ", 0) == 0) {
                events.push_back(std::move(event));
            }
        }
        return events;
    };
    for (const uint64_t id : {1, 2, 3, 4}) {
        graph.AddProbe(id, {.tag = std::to_string(id), .apiProvided = "ProbeApi"});
    }
    graph.AddProbe(5, {.tag = "5", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    graph.AddProbe(6, {.tag = "old 6", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    graph.ConnectApi(10, 1, 5, 3);
    graph.ConnectApi(11, 2, 5, 1);
    graph.ConnectApi(12, 1, 6, 0);
    graph.ConnectApi(13, 3, 5, 2);
    graph.ConnectApi(14, 4, 6, 4);
    told();

    graph.RemoveNode(1);
    EXPECT_EQ(told(), (std::vector<std::string>{"provider of 5 3 removed", "provider of old 6 0 removed"}));
    // The connections stay until they are taken back, which then clears the interface as ever.
    EXPECT_EQ(graph.State()->mApiConnections.count(10), 1u);
    graph.DisconnectApi(10);
    EXPECT_EQ(told(), std::vector<std::string>{"clear 5 3"});

    graph.DisconnectApi(11);
    told();
    graph.RemoveNode(2);
    EXPECT_EQ(told(), std::vector<std::string>{});

    graph.RemoveNode(6);
    graph.AddProbe(6, {.tag = "new 6", .apisAccepted = AcceptedApis{{"ProbeApi"}, 5, {}}});
    told();
    graph.RemoveNode(4);
    EXPECT_EQ(told(), std::vector<std::string>{});

    // The graph has been stopped so far; a running one tells the same.
    graph.Dispatch(GraphActions::Start());
    told();
    graph.RemoveNode(3);
    EXPECT_EQ(told(), std::vector<std::string>{"provider of 5 2 removed"});
}

// A consumer is told of its provider's removal while the provider still lives, however soon the pool would destroy
// it: work of the consumer's that reads the provider ends for the removal, not by finding it gone. The consumer here
// lets the pool run all it has queued before it takes the news.
TEST(GraphKernelTest, AConsumerIsToldOfItsProvidersRemovalBeforeTheProviderIsDestroyed) {
    Watchdog watchdog;
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "a running graph" : "a stopped graph");
        GraphFixture graph;
        graph.AddProbe(1, {.tag = "1", .apiProvided = "ProbeApi"});
        graph.AddProbe(5, {.tag = "5",
                           .apisAccepted = AcceptedApis{{"ProbeApi"}, 1, {}},
                           .onProviderRemoved = [&graph] { Drain(graph.Pool()); }});
        graph.ConnectApi(10, 1, 5, 0);
        if (running) {
            graph.Dispatch(GraphActions::Start());
        }
        Drain(graph.Pool());
        graph.Log().Take();
        graph.RemoveNode(1);
        Drain(graph.Pool());
        std::vector<std::string> events;
        for (auto& event : graph.Log().Take()) {
            if (event == "destroy 1" || event.rfind("provider of ", 0) == 0) {
                events.push_back(std::move(event));
            }
        }
        EXPECT_EQ(events, (std::vector<std::string>{"provider of 5 0 removed", "destroy 1"}));
    }
}

// ---- Removal and teardown ----

TEST(GraphKernelTest, RemovedChildIsDestroyedOnThePoolAndNoLongerMirrored) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddProbe(2, {.tag = "2"});
    Drain(graph.Pool());
    graph.Log().Take();
    {
        WorkerGate gate(graph.Pool());
        graph.RemoveNode(2);
        // Not destroyed by the thunk itself.
        EXPECT_EQ(graph.Log().Take(), std::vector<std::string>{});
        EXPECT_EQ(graph.State()->mNodes.count(2), 0u);
    }
    Drain(graph.Pool());
    EXPECT_EQ(graph.Log().Take(), std::vector<std::string>{"destroy 2"});
    EXPECT_EQ(graph.State()->mNodes.count(2), 0u);
}

// On a one-worker pool: `publish` makes a child publish; `between` runs once the child's notification has queued its
// update for the graph and before that update is applied; `applied` runs once it has been applied.
void AroundQueuedUpdate(GraphFixture& graph,
                        const std::function<void()>& publish,
                        const std::function<void()>& between,
                        const std::function<void()>& applied) {
    std::optional<QueuedBlocker> afterNotification;
    {
        // The notification queues behind the gate, the first blocker behind the notification, and the notification
        // then queues the update behind the blocker; the second blocker follows the update.
        WorkerGate gate(graph.Pool());
        publish();
        afterNotification.emplace(graph.Pool());
    }
    afterNotification->WaitStarted();
    QueuedBlocker afterUpdate(graph.Pool());
    between();
    afterNotification->Release();
    afterUpdate.WaitStarted();
    applied();
}

TEST(GraphKernelTest, AnUpdateQueuedByARemovedChildIsNotRecordedForItsSuccessor) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.AddNode(5, "Tervan::Graph::DigitalStore", "first");
    Drain(graph.Pool());
    AroundQueuedUpdate(
        graph, [&] { graph.Rename(5, "old child"); },
        [&] {
            graph.RemoveNode(5);
            graph.AddNode(5, "Tervan::Graph::DigitalStore", "new child");
        },
        [&] { EXPECT_EQ(graph.Child(5)->mName, "new child"); });
    Drain(graph.Pool());
    EXPECT_EQ(graph.Child(5)->mName, "new child");
}

TEST(GraphKernelTest, AnUpdateQueuedBeforeAThunkChangedTheChildDoesNotPutTheOlderStateBack) {
    Watchdog watchdog;
    GraphFixture graph;
    graph.SetGraphPorts({{"in", MakePort(1, {kRecordType})}}, {});
    graph.AddProbe(4, {.tag = "4", .inputs = {{"in", MakePort(1, {kRecordType})}}});
    Drain(graph.Pool());
    AroundQueuedUpdate(
        graph, [&] { graph.AddPipe(1, 0, "in", 4, "in"); }, [&] { graph.RemovePipe(1); },
        [&] {
            EXPECT_TRUE(graph.Child(4)->mInputPorts.at("in").mAttachedIndexes.empty());
            // So the port can take a pipe again at once.
            graph.AddPipe(2, 0, "in", 4, "in");
        });
    Drain(graph.Pool());
    EXPECT_EQ(graph.Child(4)->mInputPorts.at("in").mAttachedIndexes, std::vector<uint64_t>{0});
}

TEST(GraphKernelTest, TeardownWaitsForReleasesThenDestroysChildrenFromTheHighestId) {
    Watchdog watchdog;
    GraphFixture graph;
    for (const uint64_t id : {4, 1, 9, 6}) {
        graph.AddProbe(id, {.tag = std::to_string(id)});
    }
    graph.Dispatch(GraphActions::Start());
    Drain(graph.Pool());
    graph.Log().Take();

    std::future<void> teardown;
    {
        WorkerGate gate(graph.Pool());
        // Queued behind the gate: the release of 6 and the updates of every child's rename.
        graph.RemoveNode(6);
        for (const uint64_t id : {4, 1, 9}) {
            graph.Rename(id, "renamed");
        }
        teardown = std::async(std::launch::async, [&] { graph.DestroyRoot(); });
        // The teardown cannot end before the release has run.
        EXPECT_EQ(teardown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    teardown.get();
    EXPECT_EQ(graph.Log().Take(), (std::vector<std::string>{"destroy 6", "destroy 9", "destroy 4", "destroy 1"}));
}

TEST(GraphKernelTest, TeardownOnAOneWorkerPoolWithChildrenBusyDoesNotHang) {
    Watchdog watchdog;
    for (int round = 0; round < 20; ++round) {
        GraphFixture graph;
        for (uint64_t id = 1; id <= 6; ++id) {
            graph.AddProbe(id, {.tag = std::to_string(id)});
        }
        graph.Dispatch(GraphActions::Start());
        for (uint64_t id = 1; id <= 6; ++id) {
            graph.Rename(id, "r");
        }
        graph.RemoveNode(2);
        graph.RemoveNode(5);
        graph.DestroyRoot();
        auto events = graph.Log().Take();
        EXPECT_EQ(std::count(events.begin(), events.end(), "destroy 2"), 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "destroy 5"), 1);
        EXPECT_EQ(events.back(), "destroy 1");
    }
}

} // namespace
