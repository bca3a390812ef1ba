// A session's graph instance with recording data-out and state-changed functions: client data pushed into declared
// inputs, records forwarded from declared outputs with their port in "meta", failures on the producing thread logged
// and dropped, throttled and numbered state publication, port wiring by SetPorts and the port operations of bridges,
// and destruction while publications run. Most graphs here pass an input straight to an output through a pipe of the
// graph itself, so a push arrives at the data-out function on the pushing thread.

#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/engine/Data.h"
#include "graph/engine/PortDescription.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Start.h"
#include "graph_server/GraphInstance.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/ManualClock.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TestInjector.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/testing/TestDevicesManager.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Tervan::GraphInstance;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PortDescription;
using TestSupport::Compact;
using TestSupport::ExpectThrows;
using TestSupport::Parse;
using TestSupport::TestInjector;
using TestSupport::Watchdog;
using Clock = std::chrono::steady_clock;
namespace GraphActions = Tervan::Graph::GraphActions;
namespace NodeActions = Tervan::Graph::NodeActions;
using namespace std::chrono_literals;

// ---- Records of the tests' own ----

// A numbered record; its JSON carries a "meta" of its own when asked, to show that the instance replaces it.
class Sample : public Tervan::Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    Sample() : Data(TypeId()) {}
    size_t GetMemoryBytes() const override { return sizeof(Sample); }

    uint64_t mValue = 0;
    bool mWithMeta = false;
};
TERVAN_DEFINE_TYPE_ID(Sample, "Test::Sample")

class SampleConverter : public Tervan::JsonConverter {
public:
    SampleConverter() : JsonConverter(Sample::TypeId()) {}

    std::unique_ptr<Tervan::ConvertableObject> FromJson(const rapidjson::Value& value,
                                                        const Tervan::ConverterRegistry&) override {
        auto sample = std::make_unique<Sample>();
        Tervan::Uint64FromJson(sample->mValue, Tervan::GetValueByPointer(value, "/value"));
        if (const rapidjson::Value* withMeta = Tervan::GetValueByPointer(value, "/withMeta")) {
            Tervan::BoolFromJson(sample->mWithMeta, withMeta);
        }
        return sample;
    }

    rapidjson::Document ToJson(const Tervan::ConvertableObject& object, const Tervan::ConverterRegistry&) override {
        const auto& sample = dynamic_cast<const Sample&>(object);
        rapidjson::Document document(rapidjson::kObjectType);
        auto& allocator = document.GetAllocator();
        document.AddMember("type", "Test::Sample", allocator);
        if (sample.mWithMeta) {
            document.AddMember("meta", Parse(R"({"stale":true,"portIndex":99})").Move(), allocator);
        }
        document.AddMember("value", sample.mValue, allocator);
        return document;
    }
};

// A record that can be read but never written.
class Unwritable : public Tervan::Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    Unwritable() : Data(TypeId()) {}
    size_t GetMemoryBytes() const override { return sizeof(Unwritable); }
};
TERVAN_DEFINE_TYPE_ID(Unwritable, "Test::Unwritable")

class UnwritableConverter : public Tervan::JsonConverter {
public:
    UnwritableConverter() : JsonConverter(Unwritable::TypeId()) {}
    std::unique_ptr<Tervan::ConvertableObject> FromJson(const rapidjson::Value&,
                                                        const Tervan::ConverterRegistry&) override {
        return std::make_unique<Unwritable>();
    }
    rapidjson::Document ToJson(const Tervan::ConvertableObject&, const Tervan::ConverterRegistry&) override {
        throw std::runtime_error("sample cannot be written");
    }
};

// ---- Standard output ----

using TestSupport::LockedStdoutCapture;

// ---- What the instance calls out ----

// Records every data-out document and every state-changed call. The calls may come from any thread.
class OutputRecorder {
public:
    std::function<void(rapidjson::Document)> DataOut() {
        return [this](rapidjson::Document document) {
            std::lock_guard lock(mMutex);
            if (mFailNextDataOut) {
                mFailNextDataOut = false;
                throw std::runtime_error("data out failed");
            }
            mOutputs.push_back(Compact(document));
            mChanged.notify_all();
        };
    }
    // Runs `hook` (if any) on every call, after recording it.
    std::function<void()> StateChanged(std::function<void()> hook = {}) {
        return [this, hook = std::move(hook)] {
            {
                std::lock_guard lock(mMutex);
                mStateChangedTimes.push_back(Clock::now());
                mChanged.notify_all();
            }
            if (hook) {
                hook();
            }
        };
    }

    void FailNextDataOut() {
        std::lock_guard lock(mMutex);
        mFailNextDataOut = true;
    }
    std::vector<std::string> Outputs() const {
        std::lock_guard lock(mMutex);
        return mOutputs;
    }
    std::vector<Clock::time_point> StateChangedTimes() const {
        std::lock_guard lock(mMutex);
        return mStateChangedTimes;
    }
    // Waits (at most 10 s) until the state-changed function has been called `count` times.
    bool WaitForStateChanges(size_t count) const {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 10s, [&] { return mStateChangedTimes.size() >= count; });
    }
    size_t StateChanges() const {
        std::lock_guard lock(mMutex);
        return mStateChangedTimes.size();
    }

private:
    mutable std::mutex mMutex; // guards the members below; never held while calling out
    mutable std::condition_variable mChanged;
    std::vector<std::string> mOutputs;
    std::vector<Clock::time_point> mStateChangedTimes;
    bool mFailNextDataOut = false;
};

// ---- Graph actions ----

PortDescription SamplePort(uint64_t length) {
    PortDescription port;
    port.mLength = length;
    port.mSupportedDataTypes = {"Test::Sample", "Test::Unwritable"};
    return port;
}

GraphActions::SetPorts MakeSetPorts(const std::map<std::string, uint64_t>& inputs,
                                    const std::map<std::string, uint64_t>& outputs) {
    GraphActions::SetPorts action;
    for (const auto& [name, length] : inputs) {
        action.mInputPorts[name] = SamplePort(length);
    }
    for (const auto& [name, length] : outputs) {
        action.mOutputPorts[name] = SamplePort(length);
    }
    return action;
}

// A pipe of the graph itself from one of its inputs to one of its outputs.
GraphActions::AddPipe MakePassThrough(
    uint64_t id, const std::string& from, uint64_t fromIndex, const std::string& to, uint64_t toIndex) {
    GraphActions::AddPipe action;
    action.mId = id;
    action.mPipe.mFrom = {0, from, fromIndex};
    action.mPipe.mTo = {0, to, toIndex};
    return action;
}

NodeActions::SetName MakeSetName(const std::string& name) {
    NodeActions::SetName action;
    action.mName = name;
    return action;
}

std::string SampleJson(uint64_t value, const std::string& port, int64_t index, bool withMeta = false) {
    return R"({"type":"Test::Sample","value":)" + std::to_string(value) + (withMeta ? R"(,"withMeta":true)" : "") +
           R"(,"meta":{"portName":")" + port + R"(","portIndex":)" + std::to_string(index) + "}}";
}

std::string ForwardedJson(uint64_t value, const std::string& port, int index) {
    return R"({"type":"Test::Sample","value":)" + std::to_string(value) + R"(,"meta":{"portName":")" + port +
           R"(","portIndex":)" + std::to_string(index) + "}}";
}

// The "name" of a graph state snapshot.
std::string SnapshotName(GraphInstance& instance) {
    return Tervan::StringAtPointer(instance.GetState().mGraphState, "/name");
}

// An instance over a pool of its own; the instance goes before the pool.
class InstanceFixture {
public:
    explicit InstanceFixture(size_t threads = 2,
                             bool publish = false,
                             std::function<void()> hook = {},
                             const TestInjector::Providers& providers = {})
        : mInjector(threads, providers) {
        mInstance = MakeInstance(mRecorder, publish, std::move(hook));
    }
    ~InstanceFixture() { mInstance.reset(); }

    std::unique_ptr<GraphInstance> MakeInstance(OutputRecorder& recorder, bool publish, std::function<void()> hook = {}) {
        auto instance = std::make_unique<GraphInstance>(mInjector.Get(), recorder.DataOut(),
                                                        recorder.StateChanged(std::move(hook)), publish);
        instance->GetConverterRegistry().AddConverter(std::make_unique<SampleConverter>());
        instance->GetConverterRegistry().AddConverter(std::make_unique<UnwritableConverter>());
        return instance;
    }

    // Inputs "in" and outputs "out" with `count` indexes each, index i passed straight through.
    static void WirePassThrough(GraphInstance& instance, uint64_t count, uint64_t firstPipeId = 1) {
        instance.Dispatch(MakeSetPorts({{"in", count}}, {{"out", count}}));
        for (uint64_t index = 0; index < count; ++index) {
            instance.Dispatch(MakePassThrough(firstPipeId + index, "in", index, "out", index));
        }
    }

    void Push(const std::string& json) { mInstance->Push(Parse(json)); }

    TestInjector mInjector;
    OutputRecorder mRecorder;
    std::unique_ptr<GraphInstance> mInstance;
};

// ---- Data in and out ----

TEST(GraphInstanceTest, PushedRecordsLeaveThroughDataOutWithTheirOutputPortInMeta) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    InstanceFixture fixture;
    InstanceFixture::WirePassThrough(*fixture.mInstance, 2);

    std::vector<std::string> expected;
    for (uint64_t value = 0; value < 20; ++value) {
        const int index = static_cast<int>(value % 2);
        fixture.Push(SampleJson(value, "in", index));
        expected.push_back(ForwardedJson(value, "out", index));
    }
    // A "meta" the record's own JSON carries is replaced where it stands.
    fixture.Push(SampleJson(7, "in", 1, true));
    expected.push_back(R"({"type":"Test::Sample","meta":{"portName":"out","portIndex":1},"value":7})");
    EXPECT_EQ(fixture.mRecorder.Outputs(), expected);

    const auto lines = capture.LinesStartingWith("Request of type ");
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" [ ")), "Request of type Test::Sample for pipe in 0");
    EXPECT_EQ(lines[1].substr(0, lines[1].find(" [ ")), "Request of type Test::Sample for pipe in 1");
}

TEST(GraphInstanceTest, RefusedPushesChangeNothing) {
    Watchdog watchdog;
    InstanceFixture fixture;
    InstanceFixture::WirePassThrough(*fixture.mInstance, 1);
    struct Case {
        std::string json;
        const char* message;
        bool noSuchPipe;
    };
    const std::vector<Case> cases = {
        {R"({"type":"Test::Sample","value":1})", "json value is not an object", false},
        {R"({"type":"Test::Sample","value":1,"meta":[]})", "json value is not an object", false},
        {R"({"type":"Test::Sample","value":1,"meta":{"portName":"in","portIndex":"0"}})", "json value is not an int",
         false},
        {R"({"type":"Test::Sample","value":1,"meta":{"portName":"in","portIndex":0,"destination":"graph"}})",
         "No such value", false},
        {R"({"type":"Test::Nothing","meta":{"portName":"in","portIndex":0}})",
         "Could not find appropriate Converter for provided JSON type", false},
        {R"({"value":1,"meta":{"portName":"in","portIndex":0}})",
         "JSON is required to have a 'type' member which contains the fully qualified C++ type of the object", false},
        {R"({"type":"Test::Sample","value":-1,"meta":{"portName":"in","portIndex":0}})",
         "json value is not an uint64_t", false},
        {R"({"type":"Test::Sample","value":1,"meta":{"portName":"in"}})",
         "data sent without a port name and port index", false},
        {R"({"type":"Test::Sample","value":1,"meta":{"portIndex":0}})", "data sent without a port name and port index",
         false},
        {SampleJson(1, "in", 1), "data sent to a port & index that does not exist", true},
        {SampleJson(1, "in", -1), "data sent to a port & index that does not exist", true},
        {SampleJson(1, "out", 0), "data sent to a port & index that does not exist", true},
        {SampleJson(1, "In", 0), "data sent to a port & index that does not exist", true},
        {R"({"type":"Tervan::Graph::GraphActions::Stop","meta":{"portName":"in","portIndex":0}})",
         "You may not push NULL data onto a pipe", false},
    };
    for (const Case& c : cases) {
        LockedStdoutCapture capture;
        ExpectThrows<std::runtime_error>([&] { fixture.Push(c.json); }, c.message, c.json);
        EXPECT_EQ(capture.LinesStartingWith("No such pipe").size(), c.noSuchPipe ? 1u : 0u) << c.json;
    }
    EXPECT_TRUE(fixture.mRecorder.Outputs().empty());
    // The input still works.
    fixture.Push(SampleJson(5, "in", 0));
    EXPECT_EQ(fixture.mRecorder.Outputs(), std::vector<std::string>{ForwardedJson(5, "out", 0)});
}

TEST(GraphInstanceTest, ForwardingFailuresAreLoggedAndDroppedOnTheProducingThread) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    InstanceFixture fixture;
    InstanceFixture::WirePassThrough(*fixture.mInstance, 1);

    // The record cannot be converted: the push itself succeeds, the record is dropped.
    fixture.Push(R"({"type":"Test::Unwritable","meta":{"portName":"in","portIndex":0}})");
    fixture.Push(SampleJson(1, "in", 0));
    // The data-out function throws once.
    fixture.mRecorder.FailNextDataOut();
    fixture.Push(SampleJson(2, "in", 0));
    fixture.Push(SampleJson(3, "in", 0));

    EXPECT_EQ(fixture.mRecorder.Outputs(),
              (std::vector<std::string>{ForwardedJson(1, "out", 0), ForwardedJson(3, "out", 0)}));
    const auto dropped = capture.LinesStartingWith("output record of port out 0 dropped: ");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_NE(dropped[0].find("sample cannot be written"), std::string::npos);
    EXPECT_NE(dropped[1].find("data out failed"), std::string::npos);
}

// ---- Ports ----

TEST(GraphInstanceTest, SetPortsWithTooManyIndexesIsRefusedBeforeDispatch) {
    Watchdog watchdog;
    InstanceFixture fixture;
    const std::string before = Compact(fixture.mInstance->GetState().mGraphState);
    const uint64_t limit = GraphInstance::kMaxGraphPortIndexes;
    const std::vector<std::pair<std::map<std::string, uint64_t>, std::map<std::string, uint64_t>>> cases = {
        {{{"in", limit + 1}}, {}},
        {{{"in", limit}}, {{"out", 1}}},
        {{{"a", limit / 2}, {"b", limit / 2}}, {{"out", 1}}},
        {{}, {{"out", UINT64_MAX}}},
        {{{"in", UINT64_MAX}}, {{"out", 2}}},
    };
    for (const auto& [inputs, outputs] : cases) {
        ExpectThrows<std::runtime_error>([&] { fixture.mInstance->Dispatch(MakeSetPorts(inputs, outputs)); },
                                         "SetPorts declares too many port indexes", "SetPorts");
    }
    EXPECT_EQ(Compact(fixture.mInstance->GetState().mGraphState), before);
}

TEST(GraphInstanceTest, SecondSetPortsKeepsInputPipesAndReplacesOutputForwarders) {
    Watchdog watchdog;
    InstanceFixture fixture;
    GraphInstance& instance = *fixture.mInstance;
    InstanceFixture::WirePassThrough(instance, 1);
    fixture.Push(SampleJson(1, "in", 0));

    // Free the graph's ports so that it takes a new SetPorts; what is pushed meanwhile waits in the input's pipe.
    instance.Dispatch([] {
        GraphActions::RemovePipe action;
        action.mId = 1;
        return action;
    }());
    instance.DisconnectAutomaticInputConnection("in", 0);
    instance.DisconnectAutomaticOutputConnection("out", 0);
    fixture.Push(SampleJson(2, "in", 0));
    fixture.Push(SampleJson(3, "in", 0));

    instance.Dispatch(MakeSetPorts({{"in", 2}}, {{"out", 2}}));
    instance.Dispatch(MakePassThrough(2, "in", 0, "out", 0));
    instance.Dispatch(MakePassThrough(3, "in", 1, "out", 1));
    fixture.Push(SampleJson(4, "in", 0));
    fixture.Push(SampleJson(5, "in", 1));

    // Each record once, in order: the old forwarder is gone, the kept pipe delivered what waited in it.
    EXPECT_EQ(
        fixture.mRecorder.Outputs(),
        (std::vector<std::string>{ForwardedJson(1, "out", 0), ForwardedJson(2, "out", 0), ForwardedJson(3, "out", 0),
                                  ForwardedJson(4, "out", 0), ForwardedJson(5, "out", 1)}));
}
// A capture chain of the real node kinds over the simulated instruments (capture interface node 1, disaggregator 2,
// digital creator 10, digital store 11), not started.
class CaptureChainInstance {
public:
    CaptureChainInstance() {
        DevicesManagerInterface::SetDevicesManagerFactory([] { return std::make_unique<TestDevicesManager>(); });
        mFixture = std::make_unique<InstanceFixture>(
            2, true, std::function<void()>(),
            TestInjector::Providers{std::make_shared<TestSupport::ManualClock>()->MakeProvider()});
        AddNode(1, "UsbInterfaceNode");
        AddNode(2, "DisaggregatorNode");
        AddNode(10, "DigitalCreatorNode");
        AddNode(11, "DigitalStore");
        AddPipe(1, {1, "out", 0}, {2, "in", 0});
        AddPipe(2, {2, "digital-out", 0}, {10, "in", 0});
        AddPipe(3, {10, "out", 0}, {11, "in", 0});
    }
    ~CaptureChainInstance() {
        mFixture.reset();
        DevicesManagerInterface::SetDevicesManagerFactory(nullptr);
    }
    CaptureChainInstance(const CaptureChainInstance&) = delete;
    CaptureChainInstance& operator=(const CaptureChainInstance&) = delete;

    GraphInstance& Instance() { return *mFixture->mInstance; }
    OutputRecorder& Recorder() { return mFixture->mRecorder; }
    void Push(const std::string& json) { mFixture->Push(json); }

    void AddNode(uint64_t id, const std::string& kind) {
        GraphActions::AddNode action;
        action.mId = id;
        action.mName = kind;
        action.mNodeType = "Tervan::Graph::" + kind;
        Instance().Dispatch(action);
    }
    void AddPipe(uint64_t id, Tervan::Graph::PipeEndpoint from, Tervan::Graph::PipeEndpoint to) {
        GraphActions::AddPipe action;
        action.mId = id;
        action.mPipe.mFrom = std::move(from);
        action.mPipe.mTo = std::move(to);
        Instance().Dispatch(action);
    }
    // The graph's execution state, then each node's, by id, as a snapshot shows them.
    std::pair<std::string, std::map<std::string, std::string>> ExecutionStates() {
        const rapidjson::Document state = std::move(Instance().GetState().mGraphState);
        std::map<std::string, std::string> nodes;
        for (const auto& node : state["graph"]["nodes"].GetObject()) {
            if (node.value.HasMember("executionState")) {
                nodes[node.name.GetString()] = node.value["executionState"].GetString();
            }
        }
        return {state["executionState"].GetString(), nodes};
    }
    // Waits, at each publication, until the snapshot shows `expected` (at most 30 s); the states last seen.
    std::pair<std::string, std::map<std::string, std::string>> WaitForExecutionStates(
        const std::pair<std::string, std::map<std::string, std::string>>& expected) {
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            const size_t seen = Recorder().StateChanges();
            auto states = ExecutionStates();
            if (states == expected || Clock::now() >= deadline) {
                return states;
            }
            Recorder().WaitForStateChanges(seen + 1);
        }
    }

private:
    std::unique_ptr<InstanceFixture> mFixture;
};

// A SetPorts in an action list on a graph in each state it can be in (stopped; executing; executing with a node added
// in the same list, valid but never started, or invalid), declaring an input, an output, both, or ports of two
// indexes, accepted or refused by the graph. Accepted, every declared key is wired: each index shows attached, takes a
// push, and, where an output is piped to it, leaves through that output; refused, nothing changes. Either way the graph
// and every node keep their execution states and no line names a start.
TEST(GraphInstanceTest, SetPortsWiresEveryDeclaredKeyAndLeavesEveryNodeAsItWas) {
    Watchdog watchdog{std::chrono::seconds(600), "SetPortsWiresEveryDeclaredKey"};
    using Ports = std::map<std::string, uint64_t>;
    enum class GraphKind { kStopped, kExecuting, kValidNewcomer, kInvalidNewcomer };
    struct Shape {
        const char* name;
        Ports inputs;
        Ports outputs;
    };
    const std::vector<Shape> shapes = {
        {"an input", {{"in", 1}}, {}},
        {"an output", {}, {{"out", 1}}},
        {"both", {{"in", 1}}, {{"out", 1}}},
        {"ports of two indexes", {{"in", 2}, {"more", 1}}, {{"out", 2}}},
    };
    const std::vector<std::pair<const char*, GraphKind>> kinds = {
        {"stopped", GraphKind::kStopped},
        {"executing", GraphKind::kExecuting},
        {"executing, a valid node added in the list", GraphKind::kValidNewcomer},
        {"executing, an invalid node added in the list", GraphKind::kInvalidNewcomer},
    };
    for (const auto& [kindName, kind] : kinds) {
        for (const Shape& shape : shapes) {
            for (const bool refused : {false, true}) {
                SCOPED_TRACE(std::string(kindName) + ", " + shape.name + (refused ? ", refused" : ", accepted"));
                CaptureChainInstance chain;
                if (refused) {
                    // Ports declared and piped before: every later SetPorts is refused.
                    chain.Instance().Dispatch(MakeSetPorts({{"first", 1}}, {{"first out", 1}}));
                    chain.Instance().Dispatch(MakePassThrough(50, "first", 0, "first out", 0));
                }
                const bool executing = kind != GraphKind::kStopped;
                if (executing) {
                    chain.Instance().Dispatch(GraphActions::Start());
                }
                std::map<std::string, std::string> nodes = {{"2", executing ? "Executing" : "Stopped"},
                                                            {"10", executing ? "Executing" : "Stopped"},
                                                            {"11", executing ? "Executing" : "Stopped"}};
                const std::string graph = executing ? "Executing" : "Stopped";
                ASSERT_EQ(chain.WaitForExecutionStates({graph, nodes}), std::make_pair(graph, nodes));

                LockedStdoutCapture capture;
                // The list: the node added, then the SetPorts.
                if (kind == GraphKind::kValidNewcomer) {
                    chain.AddNode(12, "DigitalStore");
                    chain.AddPipe(4, {10, "out", 1}, {12, "in", 0});
                    nodes["12"] = "Stopped";
                } else if (kind == GraphKind::kInvalidNewcomer) {
                    chain.AddNode(40, "DigitalExporterNode");
                    nodes["40"] = chain.ExecutionStates().second.at("40");
                }
                const std::string portsBefore =
                    Compact(*Tervan::GetValueByPointer(chain.Instance().GetState().mGraphState, "/inputPorts"));
                const auto setPorts = [&] { chain.Instance().Dispatch(MakeSetPorts(shape.inputs, shape.outputs)); };
                if (refused) {
                    ExpectThrows<std::runtime_error>(
                        setPorts, "Cannot issue SetPorts when there are existing port connections to the Graph",
                        "SetPorts");
                } else {
                    setPorts();
                }

                EXPECT_EQ(chain.ExecutionStates().first, graph);
                EXPECT_EQ(chain.WaitForExecutionStates({graph, nodes}), std::make_pair(graph, nodes));
                EXPECT_EQ(capture.LinesStartingWith("Start refused"), std::vector<std::string>{});
                EXPECT_EQ(capture.LinesStartingWith("Node "), std::vector<std::string>{});

                const rapidjson::Document state = std::move(chain.Instance().GetState().mGraphState);
                if (refused) {
                    EXPECT_EQ(Compact(state["inputPorts"]), portsBefore);
                    chain.Push(SampleJson(7, "first", 0));
                    EXPECT_EQ(chain.Recorder().Outputs(), std::vector<std::string>{ForwardedJson(7, "first out", 0)});
                    continue;
                }
                // Every index of every declared port attached, and each input takes a push.
                for (const auto& [member, ports] :
                     {std::pair{"inputPorts", &shape.inputs}, std::pair{"outputPorts", &shape.outputs}}) {
                    EXPECT_EQ(state[member].MemberCount(), ports->size()) << member;
                    for (const auto& [name, length] : *ports) {
                        std::vector<uint64_t> attached;
                        for (const auto& index : state[member][name.c_str()]["attachedIndexes"].GetArray()) {
                            attached.push_back(index.GetUint64());
                        }
                        std::vector<uint64_t> all(length);
                        std::iota(all.begin(), all.end(), uint64_t{0});
                        EXPECT_EQ(attached, all) << member << " " << name;
                    }
                }
                // Each output index, piped from the input index of the same number where there is one, forwards
                // what is pushed there.
                std::vector<std::string> expected;
                uint64_t pipeId = 60;
                uint64_t value = 0;
                for (const auto& [name, length] : shape.inputs) {
                    for (uint64_t index = 0; index < length; ++index) {
                        const auto out = shape.outputs.find("out");
                        if (name == "in" && out != shape.outputs.end() && index < out->second) {
                            chain.Instance().Dispatch(MakePassThrough(pipeId++, "in", index, "out", index));
                            expected.push_back(ForwardedJson(value, "out", static_cast<int>(index)));
                        }
                        chain.Push(SampleJson(value++, name, static_cast<int64_t>(index)));
                    }
                }
                EXPECT_EQ(chain.Recorder().Outputs(), expected);
            }
        }
    }
}

TEST(GraphInstanceTest, BridgePortOperationsCarryRecordsFromOneInstanceToAnother) {
    Watchdog watchdog;
    InstanceFixture fixture;
    OutputRecorder targetRecorder;
    auto target = fixture.MakeInstance(targetRecorder, false);
    GraphInstance& source = *fixture.mInstance;
    InstanceFixture::WirePassThrough(source, 1);
    InstanceFixture::WirePassThrough(*target, 1);

    // Attach: source output to target input.
    source.DisconnectAutomaticOutputConnection("out", 0);
    target->DisconnectAutomaticInputConnection("in", 0);
    target->ConnectInput(source.ConnectOutput("out", 0), "in", 0);

    fixture.Push(SampleJson(1, "in", 0));
    target->Push(Parse(SampleJson(2, "in", 0))); // waits in the target's own input pipe
    EXPECT_TRUE(fixture.mRecorder.Outputs().empty());
    EXPECT_EQ(targetRecorder.Outputs(), std::vector<std::string>{ForwardedJson(1, "out", 0)});

    // Remove: both instances take their own connections back.
    source.DisconnectOutput("out", 0);
    target->DisconnectInput("in", 0);
    source.ReconnectAutomaticOutputConnection("out", 0);
    target->ReconnectAutomaticInputConnection("in", 0);
    EXPECT_EQ(targetRecorder.Outputs(),
              (std::vector<std::string>{ForwardedJson(1, "out", 0), ForwardedJson(2, "out", 0)}));

    fixture.Push(SampleJson(3, "in", 0));
    target->Push(Parse(SampleJson(4, "in", 0)));
    EXPECT_EQ(fixture.mRecorder.Outputs(), std::vector<std::string>{ForwardedJson(3, "out", 0)});
    EXPECT_EQ(
        targetRecorder.Outputs(),
        (std::vector<std::string>{ForwardedJson(1, "out", 0), ForwardedJson(2, "out", 0), ForwardedJson(4, "out", 0)}));
    target.reset();
}

TEST(GraphInstanceTest, BridgeOperationsOnUndeclaredPortsThrowMapAt) {
    Watchdog watchdog;
    InstanceFixture fixture;
    GraphInstance& instance = *fixture.mInstance;
    InstanceFixture::WirePassThrough(instance, 1);
    ExpectThrows<std::out_of_range>([&] { instance.ReconnectAutomaticInputConnection("none", 0); }, "map::at",
                                    "input none");
    ExpectThrows<std::out_of_range>([&] { instance.ReconnectAutomaticInputConnection("in", 1); }, "map::at",
                                    "input in 1");
    ExpectThrows<std::out_of_range>([&] { instance.ReconnectAutomaticInputConnection("in", size_t{1} << 32); },
                                    "map::at", "an index beyond every key");
    // The forwarding of a declared output that is no longer forwarded.
    instance.DisconnectAutomaticOutputConnection("out", 0);
    instance.ReconnectAutomaticOutputConnection("out", 0);
    fixture.Push(SampleJson(1, "in", 0));
    EXPECT_EQ(fixture.mRecorder.Outputs(), std::vector<std::string>{ForwardedJson(1, "out", 0)});
}

// ---- State snapshots ----

TEST(GraphInstanceTest, SnapshotsAreNumberedFromZeroWhoeverAsks) {
    Watchdog watchdog;
    InstanceFixture fixture(4);
    GraphInstance& instance = *fixture.mInstance;
    for (int32_t expected = 0; expected < 3; ++expected) {
        const Tervan::GraphStateSnapshot snapshot = instance.GetState();
        EXPECT_EQ(snapshot.mSequenceNumber, expected);
        EXPECT_EQ(Tervan::StringAtPointer(snapshot.mGraphState, "/type"), "Tervan::Graph::GraphState");
    }

    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::mutex mutex; // guards numbers
    std::vector<int32_t> numbers;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int call = 0; call < kEach; ++call) {
                // The written and the textual snapshots count together.
                const int32_t number =
                    call % 2 == 0 ? instance.GetState().mSequenceNumber : instance.GetStateText().mSequenceNumber;
                std::lock_guard lock(mutex);
                numbers.push_back(number);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<int32_t>(i + 3));
    }
}

TEST(GraphInstanceTest, SnapshotsOfOneStateShareItsJsonAndANewStateIsWrittenAfresh) {
    Watchdog watchdog;
    InstanceFixture fixture;
    GraphInstance& instance = *fixture.mInstance;
    const Tervan::GraphStateText first = instance.GetStateText();
    const Tervan::GraphStateSnapshot written = instance.GetState();
    const Tervan::GraphStateText again = instance.GetStateText();
    EXPECT_EQ(first.mSequenceNumber, 0);
    EXPECT_EQ(written.mSequenceNumber, 1);
    EXPECT_EQ(again.mSequenceNumber, 2);
    EXPECT_EQ(*first.mGraphState, Compact(written.mGraphState));
    EXPECT_EQ(again.mGraphState, first.mGraphState) << "the same state is not written twice";

    GraphActions::AddNode addNode;
    addNode.mId = 1;
    addNode.mName = "split";
    addNode.mNodeType = "Tervan::Graph::DisaggregatorNode";
    instance.Dispatch(addNode);
    const Tervan::GraphStateText changed = instance.GetStateText();
    EXPECT_NE(*changed.mGraphState, *first.mGraphState);
    EXPECT_EQ(*changed.mGraphState, Compact(instance.GetState().mGraphState));
    EXPECT_NE(Tervan::GetValueByPointer(Parse(*changed.mGraphState), "/graph/nodes/1"), nullptr);
}

TEST(GraphInstanceTest, SnapshotsRefreshTheRegistryWithTheConvertersOfNewNodes) {
    Watchdog watchdog;
    InstanceFixture fixture;
    GraphInstance& instance = *fixture.mInstance;
    const rapidjson::Document bytes = Parse(R"({"type":"Tervan::Graph::VectorData<uint8_t>","id":0})");
    GraphActions::AddNode addNode;
    addNode.mId = 1;
    addNode.mName = "split";
    addNode.mNodeType = "Tervan::Graph::DisaggregatorNode";
    instance.Dispatch(addNode);

    ExpectThrows<std::runtime_error>([&] { (void)instance.GetConverterRegistry().FromJson(bytes); },
                                     "Could not find appropriate Converter for provided JSON type", "before");
    const Tervan::GraphStateSnapshot snapshot = instance.GetState();
    EXPECT_NE(Tervan::GetValueByPointer(snapshot.mGraphState, "/graph/nodes/1"), nullptr);
    EXPECT_NE(instance.GetConverterRegistry().FromJson(bytes), nullptr);
}

// ---- State publication ----

// The throttler stamps a run when it starts, and the state-changed function records its call some time later: on a
// loaded machine any time later. So a recorded time is only an upper bound of its run's start, and the tests measure
// spacing from a time taken before the change that caused the first run, which bounds that run's start from below.
// The throttler reads the system clock and the tests the steady clock: kClockSlack allows for the two.
constexpr auto kClockSlack = 5ms;

// Polls `done` until it holds or 10 s pass; returns whether it held.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(GraphInstanceTest, PublicationsAreAtLeast100msApartAndTheLastChangeIsPublished) {
    Watchdog watchdog;
    std::atomic<GraphInstance*> published{nullptr};
    std::mutex namesMutex; // guards names
    std::vector<std::string> names;
    InstanceFixture fixture(2, true, [&] {
        // What the server does: a fresh snapshot on every call.
        if (GraphInstance* instance = published.load()) {
            const std::string name = SnapshotName(*instance);
            std::lock_guard lock(namesMutex);
            names.push_back(name);
        }
    });
    published = fixture.mInstance.get();

    const auto begin = Clock::now();
    constexpr int kChanges = 30;
    for (int change = 0; change < kChanges; ++change) {
        fixture.mInstance->Dispatch(MakeSetName("n" + std::to_string(change)));
        std::this_thread::sleep_for(10ms);
    }
    // The last change is published.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(namesMutex);
        return !names.empty() && names.back() == "n" + std::to_string(kChanges - 1);
    }));
    published = nullptr;
    fixture.mInstance.reset();

    // Run i starts at least i intervals after run 0, which starts after `begin`; each is recorded after its start.
    const auto times = fixture.mRecorder.StateChangedTimes();
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - begin, static_cast<int>(i) * 100ms - kClockSlack) << "publication " << i;
    }
}

TEST(GraphInstanceTest, BurstAfterAPublicationGivesExactlyOneMoreAbout100msLater) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    InstanceFixture fixture(1, true); // one worker, so that draining it shows every change handled
    GraphInstance& instance = *fixture.mInstance;

    const auto beforeFirst = Clock::now();
    instance.Dispatch(MakeSetName("first"));
    ASSERT_TRUE(fixture.mRecorder.WaitForStateChanges(1));
    for (int change = 0; change < 10; ++change) {
        instance.Dispatch(MakeSetName("burst" + std::to_string(change)));
    }
    TaskExecutorTestSupport::Drain(fixture.mInjector.GetPool()); // every change has reached the throttler
    const auto burstEnd = Clock::now();
    ASSERT_TRUE(fixture.mRecorder.WaitForStateChanges(2));

    // No change comes after the burst, so the publications end with one that counts all eleven; its line is written
    // just before its call is recorded.
    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;
    EXPECT_TRUE(WaitUntil([&] {
        lines = capture.LinesStartingWith("State Handler [");
        times = fixture.mRecorder.StateChangedTimes();
        return !lines.empty() && lines.back() == "State Handler [11]" && times.size() == lines.size();
    })) << (lines.empty() ? "no line" : lines.back()) << " after " << times.size() << " publications";
    ASSERT_GE(times.size(), 2u);
    // A burst that ended before the first run's interval did is published by exactly one more run.
    if (burstEnd - beforeFirst < 100ms - kClockSlack) {
        EXPECT_EQ(times.size(), 2u);
    }
    EXPECT_GE(times[1] - beforeFirst, 100ms - kClockSlack);
    // The pending run comes from the throttler's own timer: nothing else would start it. Generous for a loaded machine.
    EXPECT_LE(times[1] - burstEnd, 5s);

    // The line before each call counts the changes received, not the publications.
    EXPECT_EQ(lines.front(), "State Handler [1]");
}

TEST(GraphInstanceTest, WithoutPublicationChangesAreCountedButNeverPublished) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    InstanceFixture fixture(1, false);
    for (int change = 0; change < 5; ++change) {
        fixture.mInstance->Dispatch(MakeSetName("n" + std::to_string(change)));
    }
    TaskExecutorTestSupport::Drain(fixture.mInjector.GetPool());
    std::this_thread::sleep_for(150ms);
    fixture.mInstance.reset();
    EXPECT_TRUE(fixture.mRecorder.StateChangedTimes().empty());
    EXPECT_TRUE(capture.LinesStartingWith("State Handler [").empty());
}

TEST(GraphInstanceTest, StopStateUpdatesDoesNotWaitForAPublicationBlockedOnTheOwnersLock) {
    Watchdog watchdog(60s, "stopping state updates under the owner's lock");
    std::mutex ownerLock; // stands for the server's instances lock, which a publication takes
    std::latch entered(1);
    std::atomic<bool> enteredOnce{false};
    InstanceFixture fixture(2, true, [&] {
        if (!enteredOnce.exchange(true)) {
            entered.count_down();
        }
        std::lock_guard lock(ownerLock);
    });
    GraphInstance& instance = *fixture.mInstance;
    {
        std::unique_lock lock(ownerLock);
        instance.Dispatch(MakeSetName("blocked"));
        entered.wait(); // the publication now waits for the owner's lock
        instance.StopStateUpdates();
        instance.Dispatch(MakeSetName("after"));
    }
    std::this_thread::sleep_for(250ms);
    fixture.mInstance.reset();
    // The running publication finished; the later change was neither counted nor published.
    EXPECT_EQ(fixture.mRecorder.StateChangedTimes().size(), 1u);
}

TEST(GraphInstanceTest, DestroyingAnInstanceDropsItsPendingPublication) {
    Watchdog watchdog;
    InstanceFixture fixture(1, true);
    const auto beforeFirst = Clock::now();
    fixture.mInstance->Dispatch(MakeSetName("published"));
    ASSERT_TRUE(fixture.mRecorder.WaitForStateChanges(1));
    fixture.mInstance->Dispatch(MakeSetName("pending"));
    TaskExecutorTestSupport::Drain(fixture.mInjector.GetPool()); // the change has reached the throttler
    fixture.mInstance.reset();
    const auto destroyed = Clock::now();
    std::this_thread::sleep_for(250ms);
    // Only meaningful when the destruction ended before the pending call was due.
    if (destroyed - beforeFirst < 100ms - kClockSlack) {
        EXPECT_EQ(fixture.mRecorder.StateChangedTimes().size(), 1u);
    }
    EXPECT_LE(fixture.mRecorder.StateChangedTimes().size(), 2u);
}

// ---- Destruction while publications run ----

// The server's use of instances: one thread makes, changes, feeds and ends sessions, holding an instances lock around
// each use; publications on pool and throttler threads take the same lock and a fresh snapshot. Sessions end the
// server's way (taken out under the lock, state updates stopped, destroyed after the lock is released) and, for
// every other one, without stopping the updates first.
TEST(GraphInstanceTest, SessionsEndWhilePublicationsRun) {
    Watchdog watchdog(60s, "sessions ending while publications run");
    TestInjector injector(2);
    std::mutex instancesLock; // guards sessions; taken by the publications
    std::map<int, std::shared_ptr<GraphInstance>> sessions;
    std::atomic<int64_t> publications{0};
    std::atomic<int64_t> outputs{0};

    const auto makeSession = [&](int id) {
        auto instance = std::make_shared<GraphInstance>(
            injector.Get(), [&](rapidjson::Document) { ++outputs; },
            [&, id] {
                std::lock_guard lock(instancesLock);
                const auto found = sessions.find(id);
                if (found != sessions.end()) {
                    (void)found->second->GetState();
                    ++publications;
                }
            },
            true);
        instance->GetConverterRegistry().AddConverter(std::make_unique<SampleConverter>());
        InstanceFixture::WirePassThrough(*instance, 1);
        std::lock_guard lock(instancesLock);
        sessions[id] = std::move(instance);
    };
    const auto endSession = [&](int id, bool stopUpdates) {
        std::shared_ptr<GraphInstance> taken;
        {
            std::lock_guard lock(instancesLock);
            const auto found = sessions.find(id);
            if (found == sessions.end()) {
                return;
            }
            taken = std::move(found->second);
            sessions.erase(found);
            if (stopUpdates) {
                taken->StopStateUpdates();
            }
        }
        taken.reset();
    };

    constexpr int kSessions = 6;
    for (int id = 0; id < kSessions; ++id) {
        makeSession(id);
    }
    std::mt19937 random(12345);
    const auto stop = Clock::now() + 1500ms;
    int ended = 0;
    uint64_t value = 0;
    while (Clock::now() < stop) {
        const int id = static_cast<int>(random() % kSessions);
        for (int step = 0; step < 20; ++step) {
            std::lock_guard lock(instancesLock);
            const auto found = sessions.find(id);
            if (found == sessions.end()) {
                break;
            }
            found->second->Dispatch(MakeSetName("n" + std::to_string(step)));
            found->second->Push(Parse(SampleJson(value++, "in", 0)));
        }
        endSession(id, ended % 2 == 0);
        ++ended;
        makeSession(id);
    }
    for (int id = 0; id < kSessions; ++id) {
        endSession(id, true);
    }
    EXPECT_GT(ended, 0);
    EXPECT_GT(publications.load(), 0);
    EXPECT_EQ(outputs.load(), static_cast<int64_t>(value));
}

} // namespace
