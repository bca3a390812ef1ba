/*
 * Pins the JSON form of the graph's actions in both directions, and the messages with which
 * malformed input is refused. A registry filled by AddGraphConverters stands between the tests and
 * the converters: Write turns an object into compact text, and Read parses text and lets the
 * registry choose the converter by its type. One table of golden cases serves writing and reading
 * alike, and further tables pair malformed texts with the expected message. Routed actions have a
 * group of their own, because their converter calls back into the registry and limits how deep
 * that may go, on each thread separately.
 */
#include "support/JsonTestSupport.h"
#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/actions/graph/ConnectApi.h"
#include "graph/actions/graph/DisconnectApi.h"
#include "graph/state/GraphStateJsonConverter.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "graph/engine/PortDescription.h"
#include "graph/actions/graph/RemoveNode.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/graph/RouteAction.h"
#include "graph/actions/graph/RouteActionJsonConverter.h"
#include "graph/actions/graph/SetPlugins.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/node/StopExecution.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using TestSupport::RuntimeErrorMessage;
using TestSupport::Parse;
using TestSupport::Compact;

using namespace Tervan::Graph;
using namespace Tervan::Graph::GraphActions;
using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;
using Tervan::ToFromJsonConverter;
using Tervan::Redux::Action;

// 18446744073709551615, the largest id the readers accept; the refusals below include the number
// one above it. A double cannot hold this value exactly, so a detour through floating point would
// show in the written text.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// What the graph offers a graph instance's registry for its own actions and states.
void AddGraphConverters(ConverterRegistry& registry) {
    registry.AddConverter(std::make_unique<GraphStateJsonConverter>());
    // A state and not an action. The routed NodeState case needs it registered, to get past the
    // type lookup and fail at the cast to an action.
    registry.AddConverter(std::make_unique<NodeStateJsonConverter>());
    registry.AddConverter(std::make_unique<RouteActionJsonConverter>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<AddNode>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<RemoveNode>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<AddPipe>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<RemovePipe>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<ConnectApi>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<DisconnectApi>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<SetPlugins>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<SetPorts>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<Start>>());
    registry.AddConverter(std::make_unique<ToFromJsonConverter<Stop>>());
    // StopExecution gets no converter here, and WritingARouteNeedsAConverterForTheRoutedAction
    // depends on that.
    registry.AddConverter(std::make_unique<ToFromJsonConverter<NodeActions::StartExecution>>());
}

class GraphActionJsonTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test and calls this before its body, so each test starts
    // with a registry of its own.
    void SetUp() override { AddGraphConverters(mRegistry); }

    // The result is compared character by character, so the order of the members counts as well as
    // their values.
    std::string Write(const ConvertableObject& object) const { return Compact(mRegistry.ToJson(object)); }
    // The parsed document is a temporary that is gone once this returns, so the object read must
    // hold its own copies of the texts.
    std::unique_ptr<ConvertableObject> Read(const std::string& text) const { return mRegistry.FromJson(Parse(text)); }

    ConverterRegistry mRegistry;
};

// ---- Written forms, and reading them back ----

struct GoldenCase {
    // Printed when the case fails, to tell the entries of the table apart.
    const char* description;
    // A maker rather than an action: a unique_ptr cannot be copied out of the initializer list
    // that fills the table, and each test needs an action of its own.
    std::function<std::unique_ptr<Action>()> make;
    const char* json;
};

std::unique_ptr<Action> MakeAddNode() {
    auto action = std::make_unique<AddNode>();
    action->mId = kMaxU64;
    // The quotes and the slash show how text is escaped: each quote is written with a backslash
    // before it, while the slash stays as it is.
    action->mName = "Store \"A\"/1";
    action->mNodeType = "Tervan::Graph::AnalogStore";
    return action;
}

std::unique_ptr<Action> MakeAddPipe() {
    auto action = std::make_unique<AddPipe>();
    action->mId = 7;
    // The first endpoint is the source and the second the target, so this pipe runs from port
    // "out" of node 1 to port "gout" of node 0, the graph itself. The indexes take the two ends of
    // their range, 0 and 2^64 - 1.
    action->mPipe = PipeDescription{PipeEndpoint{1, "out", 0}, PipeEndpoint{0, "gout", kMaxU64}};
    return action;
}

std::unique_ptr<Action> MakeConnectApi() {
    auto action = std::make_unique<ConnectApi>();
    action->mId = 4;
    // Three different numbers, so that mixed-up members would show: the golden text has fromNodeId
    // 1, toNodeId 2 and toApiIndex 3.
    action->mConnection = ApiConnection{1, 2, 3};
    return action;
}

// For the actions whose one field is mId. T has to be default constructible, derive from Action
// and have that member.
template <typename T>
std::unique_ptr<Action> MakeWithId(uint64_t id) {
    auto action = std::make_unique<T>();
    action->mId = id;
    return action;
}

std::unique_ptr<Action> MakeSetPlugins(std::vector<std::string> plugins) {
    auto action = std::make_unique<SetPlugins>();
    action->mPlugins = std::move(plugins);
    return action;
}

std::unique_ptr<Action> MakeSetPorts() {
    auto action = std::make_unique<SetPorts>();
    // Only one port in each map, because the golden text is fixed while the iteration order of an
    // unordered_map is not. Larger maps are compared as maps in PortMapsWithManyPortsRoundTrip.
    action->mInputPorts["in"] = PortDescription{2, {"A", "B"}, {}};
    // The attached index 0 is written and read like any other value. It is SetPortsReducer that
    // refuses a declared port with an attached index, not the JSON form.
    action->mOutputPorts["out"] = PortDescription{1, {"C"}, {0}};
    return action;
}

// Takes over the routed action. Since the result is an action too, calls can be nested:
// MakeRoute(kMaxU64, MakeRoute(0, MakeAddPipe())) gives a route inside a route.
std::unique_ptr<Action> MakeRoute(uint64_t nodeId, std::unique_ptr<Action> routed) {
    auto action = std::make_unique<RouteAction>();
    action->mNodeId = nodeId;
    action->mAction = std::move(routed);
    return action;
}

const std::vector<GoldenCase>& GoldenCases() {
    // Built on the first call and then shared. Each text is the exact compact output, with no
    // blanks and the members in the order in which the writer adds them, so a reordered writer has
    // to be matched here. The reading test uses the same texts as its input.
    static const std::vector<GoldenCase> cases{
        {"AddNode", MakeAddNode,
         R"({"type":"Tervan::Graph::GraphActions::AddNode","id":18446744073709551615,"name":"Store \"A\"/1",)"
         R"("nodeType":"Tervan::Graph::AnalogStore"})"},
        {"RemoveNode", [] { return MakeWithId<RemoveNode>(3); },
         R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":3})"},
        {"AddPipe", MakeAddPipe,
         R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":7,"pipe":{"from":{"nodeId":1,"portName":"out",)"
         R"("portIndex":0},"to":{"nodeId":0,"portName":"gout","portIndex":18446744073709551615}}})"},
        {"RemovePipe", [] { return MakeWithId<RemovePipe>(0); },
         R"({"type":"Tervan::Graph::GraphActions::RemovePipe","id":0})"},
        {"ConnectApi", MakeConnectApi,
         R"({"type":"Tervan::Graph::GraphActions::ConnectApi","id":4,)"
         R"("connection":{"fromNodeId":1,"toNodeId":2,"toApiIndex":3}})"},
        {"DisconnectApi", [] { return MakeWithId<DisconnectApi>(kMaxU64); },
         R"({"type":"Tervan::Graph::GraphActions::DisconnectApi","id":18446744073709551615})"},
        {"SetPlugins",
         [] {
             // "y" before "x" shows that the names are written in list order and not sorted.
             return MakeSetPlugins({"y", "x"});
         },
         R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":[{"type":"y"},{"type":"x"}]})"},
        {"SetPlugins, empty", [] { return MakeSetPlugins({}); },
         R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":[]})"},
        {"SetPorts", MakeSetPorts,
         R"({"type":"Tervan::Graph::GraphActions::SetPorts",)"
         R"("inputPorts":{"in":{"length":2,"supportedDataTypes":["A","B"],"attachedIndexes":[]}},)"
         R"("outputPorts":{"out":{"length":1,"supportedDataTypes":["C"],"attachedIndexes":[0]}}})"},
        {"SetPorts, empty", [] { return std::make_unique<SetPorts>(); },
         R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{},"outputPorts":{}})"},
        {"Start", [] { return std::make_unique<Start>(); }, R"({"type":"Tervan::Graph::GraphActions::Start"})"},
        {"Stop", [] { return std::make_unique<Stop>(); }, R"({"type":"Tervan::Graph::GraphActions::Stop"})"},
        {"StartExecution", [] { return std::make_unique<NodeActions::StartExecution>(); },
         R"({"type":"Tervan::Graph::NodeActions::StartExecution"})"},
        {"RouteAction", [] { return MakeRoute(4, std::make_unique<NodeActions::StartExecution>()); },
         R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":4,)"
         R"("action":{"type":"Tervan::Graph::NodeActions::StartExecution"}})"},
        {"RouteAction in a RouteAction", [] { return MakeRoute(kMaxU64, MakeRoute(0, MakeAddPipe())); },
         R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":18446744073709551615,)"
         R"("action":{"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":0,)"
         R"("action":{"type":"Tervan::Graph::GraphActions::AddPipe","id":7,"pipe":{"from":{"nodeId":1,)"
         R"("portName":"out","portIndex":0},"to":{"nodeId":0,"portName":"gout","portIndex":18446744073709551615}}}}})"},
    };
    return cases;
}

TEST_F(GraphActionJsonTest, EveryActionIsWrittenInItsExactForm) {
    for (const GoldenCase& golden : GoldenCases()) {
        const auto action = golden.make();
        // EXPECT and not ASSERT, so one changed form does not hide the cases after it.
        EXPECT_EQ(Write(*action), golden.json) << golden.description;
    }
}

// Reading the written form gives an action of the same class that is written the same way again, so every field
// came back.
TEST_F(GraphActionJsonTest, EveryWrittenFormReadsBackToTheSameAction) {
    for (const GoldenCase& golden : GoldenCases()) {
        const auto original = golden.make();
        const auto read = Read(golden.json);
        // The lines below dereference the result, so a null has to end the test here.
        ASSERT_NE(read, nullptr) << golden.description;
        // typeid of a dereferenced pointer gives the class the object really has. The type id is
        // compared as well, since it is a value handed to the base constructor and could differ
        // even when the class is right.
        EXPECT_EQ(typeid(*read), typeid(*original)) << golden.description;
        EXPECT_EQ(read->GetTypeId(), original->GetTypeId()) << golden.description;
        EXPECT_EQ(Write(*read), golden.json) << golden.description;
    }
}

TEST_F(GraphActionJsonTest, ReadFieldsMatchTheWrittenOnes) {
    const auto addNode = Read(Write(*MakeAddNode()));
    // A cast to a reference throws std::bad_cast for a wrong class, so no null check is needed.
    // The object belongs to addNode, which therefore has to outlive this reference.
    const auto& node = dynamic_cast<const AddNode&>(*addNode);
    EXPECT_EQ(node.mId, kMaxU64);
    EXPECT_EQ(node.mName, "Store \"A\"/1");
    EXPECT_EQ(node.mNodeType, "Tervan::Graph::AnalogStore");

    const auto addPipe = Read(Write(*MakeAddPipe()));
    // The extra parentheses around the expected value keep the macro from splitting the braced
    // list at its commas.
    EXPECT_EQ(dynamic_cast<const AddPipe&>(*addPipe).mPipe,
              (PipeDescription{PipeEndpoint{1, "out", 0}, PipeEndpoint{0, "gout", kMaxU64}}));

    const auto connect = Read(Write(*MakeConnectApi()));
    EXPECT_EQ(dynamic_cast<const ConnectApi&>(*connect).mConnection, (ApiConnection{1, 2, 3}));

    // Different ids for the route and the action inside it, 9 and 5, show that neither takes the
    // other's.
    const auto route = Read(Write(*MakeRoute(9, MakeWithId<RemoveNode>(5))));
    const auto& routed = dynamic_cast<const RouteAction&>(*route);
    EXPECT_EQ(routed.mNodeId, 9u);
    EXPECT_EQ(dynamic_cast<const RemoveNode&>(*routed.mAction).mId, 5u);
}

// Port maps are written in their own order; reading gives the same maps.
TEST_F(GraphActionJsonTest, PortMapsWithManyPortsRoundTrip) {
    SetPorts ports;
    // The contents vary with the index so that swapped entries would show. For index 3, "port3"
    // has length 4 and the data types "A" and "port3" as an input, and the attached indexes 0 and
    // 3 as an output.
    for (int index = 0; index < 20; ++index) {
        const std::string name = "port" + std::to_string(index);
        ports.mInputPorts[name] = PortDescription{static_cast<uint64_t>(index + 1), {"A", name}, {}};
        ports.mOutputPorts[name] = PortDescription{1, {"B"}, {0, static_cast<uint64_t>(index)}};
    }
    const auto read = Read(Write(ports));
    const auto& back = dynamic_cast<const SetPorts&>(*read);
    // Equality of unordered maps ignores iteration order. Comparing the texts could fail even for
    // equal maps.
    EXPECT_EQ(back.mInputPorts, ports.mInputPorts);
    EXPECT_EQ(back.mOutputPorts, ports.mOutputPorts);
}

// ---- Reading: accepted variations ----

TEST_F(GraphActionJsonTest, UnknownMembersAreIgnored) {
    // Other actions have an "id" but Start does not, so here it counts as unknown. Writing the
    // action again shows that the extra members are dropped and not carried along.
    const auto start = Read(R"({"type":"Tervan::Graph::GraphActions::Start","id":3,"extra":{"deep":[1,2]}})");
    EXPECT_NE(dynamic_cast<const Start*>(start.get()), nullptr);
    EXPECT_EQ(Write(*start), R"({"type":"Tervan::Graph::GraphActions::Start"})");

    // "type" need not be the first member, as it is looked up by name.
    const auto stop = Read(R"({"extra":null,"type":"Tervan::Graph::GraphActions::Stop"})");
    EXPECT_EQ(Write(*stop), R"({"type":"Tervan::Graph::GraphActions::Stop"})");

    const auto remove = Read(R"({"id":3,"name":"x","type":"Tervan::Graph::GraphActions::RemoveNode"})");
    EXPECT_EQ(dynamic_cast<const RemoveNode&>(*remove).mId, 3u);
}

TEST_F(GraphActionJsonTest, StartExecutionReadsNothing) {
    // A text as "id" and a number as "action" would be refused by the readers that use those
    // names. They pass here because StartExecution takes nothing from its object.
    const auto read = Read(R"({"type":"Tervan::Graph::NodeActions::StartExecution","id":"x","action":5})");
    EXPECT_NE(dynamic_cast<const NodeActions::StartExecution*>(read.get()), nullptr);
    EXPECT_EQ(Write(*read), R"({"type":"Tervan::Graph::NodeActions::StartExecution"})");
}

TEST_F(GraphActionJsonTest, PluginsKeepTheirOrder) {
    // "x" appears twice and is kept twice: the names are a list, not a set. The extra member
    // inside the second entry is ignored.
    const auto read = Read(R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":[{"type":"x"},)"
                           R"({"type":"y","more":1},{"type":"x"}]})");
    EXPECT_EQ(dynamic_cast<const SetPlugins&>(*read).mPlugins, (std::vector<std::string>{"x", "y", "x"}));
}

TEST_F(GraphActionJsonTest, OfTwoPortsWithOneNameTheLaterWins) {
    // rapidjson keeps both members called "in" when it parses, so the reader meets the name twice
    // and the second description replaces the first as a whole: length 2 with "B", not length 1
    // with "A". A RouteAction works the other way round, where the first member of a name counts.
    const auto read = Read(R"({"type":"Tervan::Graph::GraphActions::SetPorts",)"
                           R"("inputPorts":{"in":{"length":1,"supportedDataTypes":["A"],"attachedIndexes":[]},)"
                           R"("in":{"length":2,"supportedDataTypes":["B"],"attachedIndexes":[]}},)"
                           R"("outputPorts":{"in":{"length":3,"supportedDataTypes":["C"],"attachedIndexes":[]}}})");
    const auto& ports = dynamic_cast<const SetPorts&>(*read);
    ASSERT_EQ(ports.mInputPorts.size(), 1u);
    EXPECT_EQ(ports.mInputPorts.at("in"), (PortDescription{2, {"B"}, {}}));
    // The same name may be an input and an output.
    EXPECT_EQ(ports.mOutputPorts.at("in"), (PortDescription{3, {"C"}, {}}));
}

// ---- Reading: refusals ----

struct ReadFailure {
    // The text handed to the reader, also printed to identify a failing case.
    const char* json;
    // The complete message expected; a part of it is not enough.
    const char* message;
};

TEST_F(GraphActionJsonTest, MalformedActionsAreRefusedWithTheReadersMessages) {
    const char* kUint64 = "json value is not an uint64_t";
    const char* kString = "json value is not a string";
    const char* kArray = "json value is not an array";
    const char* kSchema = "json schema invalid";
    // A wrong kind higher up shows as the message for the first value missing below it: a pipe
    // that is "x" has no node id, hence the uint64 message. Where two members are bad, the one
    // read first decides, so an AddNode with id -1 and name 5 reports the id. 3.0 and 1e2 are
    // whole in value but are parsed as floating point and therefore refused. 18446744073709551616
    // is one more than an uint64_t can hold.
    const std::vector<ReadFailure> cases{
        // Unsigned ids.
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode"})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":3.0})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":1e2})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":-1})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":"3"})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":null})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":18446744073709551616})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::RemovePipe","id":true})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::DisconnectApi","id":[1]})", kUint64},
        // AddNode.
        {R"({"type":"Tervan::Graph::GraphActions::AddNode","id":1,"nodeType":"x"})", kString},
        {R"({"type":"Tervan::Graph::GraphActions::AddNode","id":1,"name":5,"nodeType":"x"})", kString},
        {R"({"type":"Tervan::Graph::GraphActions::AddNode","id":1,"name":"n"})", kString},
        {R"({"type":"Tervan::Graph::GraphActions::AddNode","id":1,"name":"n","nodeType":{}})", kString},
        {R"({"type":"Tervan::Graph::GraphActions::AddNode","id":-1,"name":5})", kUint64},
        // AddPipe.
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":"x"})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":[]})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":{"to":{}}})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":{"from":{"nodeId":1,"portName":2,)"
         R"("portIndex":0},"to":{"nodeId":2,"portName":"in","portIndex":0}}})",
         kString},
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":{"from":{"nodeId":1,"portName":"o",)"
         R"("portIndex":-1},"to":{"nodeId":2,"portName":"in","portIndex":0}}})",
         kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":{"from":{"nodeId":1,"portName":"o",)"
         R"("portIndex":0},"to":7}})",
         kUint64},
        // ConnectApi.
        {R"({"type":"Tervan::Graph::GraphActions::ConnectApi","id":1})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::ConnectApi","id":1,"connection":[1,2,3]})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::ConnectApi","id":1,)"
         R"("connection":{"fromNodeId":1,"toNodeId":2,"toApiIndex":1.5}})",
         kUint64},
        // SetPlugins.
        {R"({"type":"Tervan::Graph::GraphActions::SetPlugins"})", kArray},
        {R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":{"type":"x"}})", kArray},
        {R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":["x"]})", kString},
        {R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":[{"type":"x"},{"type":3}]})", kString},
        {R"({"type":"Tervan::Graph::GraphActions::SetPlugins","plugins":[{}]})", kString},
        // SetPorts.
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","outputPorts":{}})", kSchema},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{}})", kSchema},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":[],"outputPorts":{}})", kSchema},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":3},"outputPorts":{}})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{},"outputPorts":{"o":[]}})", kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":{"supportedDataTypes":[],)"
         R"("attachedIndexes":[]}},"outputPorts":{}})",
         kUint64},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":{"length":1,)"
         R"("supportedDataTypes":"A","attachedIndexes":[]}},"outputPorts":{}})",
         kArray},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":{"length":1,)"
         R"("supportedDataTypes":[1],"attachedIndexes":[]}},"outputPorts":{}})",
         kString},
        {R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":{"length":1,)"
         R"("supportedDataTypes":["A"],"attachedIndexes":[-1]}},"outputPorts":{}})",
         kUint64},
    };
    for (const ReadFailure& failure : cases) {
        // The object read is of no interest, and the cast to void says so. Only the message of the
        // exception is compared.
        EXPECT_EQ(RuntimeErrorMessage([&] { (void)Read(failure.json); }), failure.message) << failure.json;
    }
}

// The registry picks the converter by "type"; a converter called directly checks the type itself.
TEST_F(GraphActionJsonTest, ConvertersCalledDirectlyCheckTheTypeMember) {
    // The same text is the first refusal case below, so this shows that the text itself is good
    // and is refused there only for its type.
    const rapidjson::Document removeNode = Parse(R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":3})");
    EXPECT_NE(dynamic_cast<const RemoveNode*>(mRegistry.FromJson(removeNode).get()), nullptr);

    // RemoveNode's converter is absent because it would rightly accept the first case. The list is
    // filled in a lambda that is called on the spot, as unique_ptrs cannot be copied out of an
    // initializer list and the result can still be const.
    const std::vector<std::pair<std::unique_ptr<Tervan::JsonConverter>, const char*>> converters = [] {
        std::vector<std::pair<std::unique_ptr<Tervan::JsonConverter>, const char*>> list;
        list.emplace_back(std::make_unique<ToFromJsonConverter<AddNode>>(), "AddNode");
        list.emplace_back(std::make_unique<ToFromJsonConverter<RemovePipe>>(), "RemovePipe");
        list.emplace_back(std::make_unique<ToFromJsonConverter<AddPipe>>(), "AddPipe");
        list.emplace_back(std::make_unique<ToFromJsonConverter<ConnectApi>>(), "ConnectApi");
        list.emplace_back(std::make_unique<ToFromJsonConverter<DisconnectApi>>(), "DisconnectApi");
        list.emplace_back(std::make_unique<ToFromJsonConverter<SetPlugins>>(), "SetPlugins");
        list.emplace_back(std::make_unique<ToFromJsonConverter<SetPorts>>(), "SetPorts");
        list.emplace_back(std::make_unique<ToFromJsonConverter<Start>>(), "Start");
        list.emplace_back(std::make_unique<ToFromJsonConverter<Stop>>(), "Stop");
        return list;
    }();
    // The comparison of types is exact: a trailing blank, lower-case letters or an empty text do
    // not match. Where "type" is absent or not a string, reading it fails before any comparison,
    // which gives the other message.
    const std::vector<ReadFailure> cases{
        {R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":3})", "unexpected type id"},
        {R"({"type":"Tervan::Graph::GraphActions::Start "})", "unexpected type id"},
        {R"({"type":"tervan::graph::graphactions::stop"})", "unexpected type id"},
        {R"({"type":""})", "unexpected type id"},
        {R"({"id":3})", "json value is not a string"},
        {R"({"type":3})", "json value is not a string"},
        {R"({"type":null})", "json value is not a string"},
        // Values that are not objects have no members at all.
        {R"([1,2])", "json value is not a string"},
        {R"("Tervan::Graph::GraphActions::Start")", "json value is not a string"},
        {R"(17)", "json value is not a string"},
    };
    for (const auto& [converter, name] : converters) {
        for (const ReadFailure& failure : cases) {
            // Calling the converter itself is the point: the registry would choose another one, or
            // none, by the type and the check would not be reached. The lambda captures a
            // structured binding, which the language allows from C++20 on.
            EXPECT_EQ(RuntimeErrorMessage([&] { (void)converter->FromJson(Parse(failure.json), mRegistry); }),
                      failure.message)
                << name << " " << failure.json;
        }
    }
}

TEST_F(GraphActionJsonTest, WritingAnotherClassIsABadCast) {
    ToFromJsonConverter<AddNode> addNode;
    RouteActionJsonConverter route;
    EXPECT_THROW(addNode.ToJson(RemoveNode(), mRegistry), std::bad_cast);
    // The cast is the first thing ToJson does, so a Start fails there and not at the later check
    // for a missing action. std::bad_cast is not a std::runtime_error, hence EXPECT_THROW instead
    // of a comparison of messages.
    EXPECT_THROW(route.ToJson(Start(), mRegistry), std::bad_cast);
}

// ---- Routed actions ----

TEST_F(GraphActionJsonTest, RouteCarriesAnyRegisteredActionToItsNode) {
    const auto read = Read(R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":4,)"
                           R"("action":{"type":"Tervan::Graph::NodeActions::StartExecution"}})");
    const auto& route = dynamic_cast<const RouteAction&>(*read);
    EXPECT_EQ(route.mNodeId, 4u);
    // The routed action comes back as its own class, although RouteAction holds it as a plain
    // Action.
    EXPECT_NE(dynamic_cast<const NodeActions::StartExecution*>(route.mAction.get()), nullptr);

    // The first member of each name counts; the route's own "type" is not read again.
    const auto first = RouteActionJsonConverter().FromJson(
        Parse(R"({"nodeId":2,"nodeId":3,"action":{"type":"Tervan::Graph::GraphActions::Stop"},"action":5})"),
        mRegistry);
    // The second "action" is the number 5, which the registry would refuse, so getting here
    // without an exception already shows that it was not converted. In the same way the node id is
    // 2 and not 3.
    const auto& firstRoute = dynamic_cast<const RouteAction&>(*first);
    EXPECT_EQ(firstRoute.mNodeId, 2u);
    EXPECT_NE(dynamic_cast<const Stop*>(firstRoute.mAction.get()), nullptr);
}

TEST_F(GraphActionJsonTest, RouteWithoutNodeIdGoesToNodeZero) {
    const auto read = Read(R"({"type":"Tervan::Graph::GraphActions::RouteAction",)"
                           R"("action":{"type":"Tervan::Graph::GraphActions::Start"}})");
    // The 0 is the field's initial value, which the converter leaves alone when the member is
    // absent. A "nodeId" of null is present, and is refused in the next test.
    EXPECT_EQ(dynamic_cast<const RouteAction&>(*read).mNodeId, 0u);
}

TEST_F(GraphActionJsonTest, MalformedRoutesAreRefused) {
    const char* kNoType =
        "JSON is required to have a 'type' member which contains the fully qualified C++ type of the object";
    // The converter hands the registry a null when "action" is missing, so the first two cases
    // reach it as the same input and give the same message. The NodeState text is complete,
    // because it has to convert without error before the cast to an action can fail. In the last
    // three cases the action is good, so the error can only come from "nodeId".
    const std::vector<ReadFailure> cases{
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1})", kNoType},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,"action":null})", kNoType},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,"action":{}})", kNoType},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,"action":{"type":7}})", kNoType},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,"action":[1]})", kNoType},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,"action":{"type":"Nope"}})",
         "Could not find appropriate Converter for provided JSON type"},
        // Registered, but not an action.
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,"action":{"type":"Tervan::Graph::NodeState",)"
         R"("name":"n","category":"Node","memoryBytes":0,"executionState":"Stopped","executionPriority":0,)"
         R"("apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},"serializationStatus":null}})",
         "UniquePtrCast failed"},
        // The routed action's own reader reports its errors.
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":1,)"
         R"("action":{"type":"Tervan::Graph::GraphActions::RemoveNode","id":-1}})",
         "json value is not an uint64_t"},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":-1,)"
         R"("action":{"type":"Tervan::Graph::GraphActions::Start"}})",
         "json value is not an uint64_t"},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":"4",)"
         R"("action":{"type":"Tervan::Graph::GraphActions::Start"}})",
         "json value is not an uint64_t"},
        {R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":null,)"
         R"("action":{"type":"Tervan::Graph::GraphActions::Start"}})",
         "json value is not an uint64_t"},
    };
    for (const ReadFailure& failure : cases) {
        // Errors raised inside the nested conversion come out unchanged: the route's converter
        // neither catches nor rewords them.
        EXPECT_EQ(RuntimeErrorMessage([&] { (void)Read(failure.json); }), failure.message) << failure.json;
    }
    // Given a value that is not an object, the converter finds no members and so no action.
    EXPECT_EQ(RuntimeErrorMessage([&] { (void)RouteActionJsonConverter().FromJson(Parse("[1]"), mRegistry); }),
              kNoType);
}

TEST_F(GraphActionJsonTest, WritingARouteNeedsAConverterForTheRoutedAction) {
    // The route itself can be written; the failure comes from the registry when it is asked for
    // the action inside.
    EXPECT_EQ(RuntimeErrorMessage([&] { (void)Write(*MakeRoute(1, std::make_unique<NodeActions::StopExecution>())); }),
              "Could not find appropriate Converter for provided JSON type");
    // A route made by default has a null mAction, which is tested before it would be dereferenced.
    EXPECT_EQ(RuntimeErrorMessage([&] { (void)Write(RouteAction()); }), "RouteAction has no action");
}

// {"type":RouteAction,"nodeId":depth,"action":...} `depth` times around a StartExecution.
std::string NestedRoutes(int depth) {
    // The innermost action, and the whole result when depth is 0.
    std::string text = R"({"type":"Tervan::Graph::NodeActions::StartExecution"})";
    for (int level = 1; level <= depth; ++level) {
        // Each pass wraps the text made so far, so the numbers grow outwards. For depth 2 the
        // first pass puts node 1 around the StartExecution and the second puts node 2 around that:
        // the outermost route carries 2 and the innermost 1.
        text = R"({"type":"Tervan::Graph::GraphActions::RouteAction","nodeId":)" + std::to_string(level) +
               R"(,"action":)" + text + "}";
    }
    return text;
}

TEST_F(GraphActionJsonTest, RoutesNestUpToTheLimit) {
    // The rest of the test follows the constant, so without this line a changed limit would pass
    // unnoticed.
    ASSERT_EQ(RouteActionJsonConverter::kMaxNesting, 8);
    const auto read = Read(NestedRoutes(RouteActionJsonConverter::kMaxNesting));
    // A plain pointer is enough for the walk inwards: read owns the outermost route, and each
    // route owns the action inside it.
    const Action* action = dynamic_cast<const Action*>(read.get());
    // Counts down because the outermost route carries the highest number, here 8, and the
    // innermost 1.
    for (int level = RouteActionJsonConverter::kMaxNesting; level >= 1; --level) {
        const auto* route = dynamic_cast<const RouteAction*>(action);
        // A null here would be dereferenced two lines on, so the test ends and names the level.
        ASSERT_NE(route, nullptr) << level;
        EXPECT_EQ(route->mNodeId, static_cast<uint64_t>(level));
        action = route->mAction.get();
    }
    // After eight steps the pointer has left the last route and stands at the action it carries.
    EXPECT_NE(dynamic_cast<const NodeActions::StartExecution*>(action), nullptr);
    // Only FromJson counts its nesting; ToJson has no such limit.
    EXPECT_EQ(Write(*read), NestedRoutes(RouteActionJsonConverter::kMaxNesting));
}

TEST_F(GraphActionJsonTest, RoutesNestedDeeperThanTheLimitAreRefused) {
    // With 9 routes the first eight raise the counter from 0 to 8, and the ninth finds it at the
    // limit and throws. With 30 it is the same ninth call that throws, and the routes further in
    // are not converted at all.
    for (const int depth : {RouteActionJsonConverter::kMaxNesting + 1, RouteActionJsonConverter::kMaxNesting + 2, 30}) {
        EXPECT_EQ(RuntimeErrorMessage([&] { (void)Read(NestedRoutes(depth)); }), "RouteAction nesting is too deep")
            << depth;
    }
    // Refused and failed readings leave no trace: the full depth is still accepted afterwards.
    EXPECT_EQ(RuntimeErrorMessage([&] {
                  (void)Read(R"({"type":"Tervan::Graph::GraphActions::RouteAction","action":)"
                             R"({"type":"Tervan::Graph::GraphActions::RouteAction","action":{"type":"Nope"}}})");
              }),
              "Could not find appropriate Converter for provided JSON type");
    // These readings share one thread and so one counter. Eight levels pass only if it is back at
    // 0: had a failed reading left it at 1, the eighth level would find it at 8 and be refused.
    EXPECT_NO_THROW((void)Read(NestedRoutes(RouteActionJsonConverter::kMaxNesting)));
}

// The depth belongs to each reading: one converter reads deep routes on several threads at once.
TEST(GraphActionJsonConcurrencyTest, ConcurrentReadingsCountTheirDepthsApart) {
    TestSupport::Watchdog watchdog;
    ConverterRegistry registry;
    // All converters are added before the first thread starts. From then on the threads only read
    // through the shared registry.
    AddGraphConverters(registry);
    const std::string deepest = NestedRoutes(RouteActionJsonConverter::kMaxNesting);
    // One level more than is accepted, so that reading it fails at the last possible step.
    const std::string tooDeep = NestedRoutes(RouteActionJsonConverter::kMaxNesting + 1);

    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Holds each thread until all four have arrived. Otherwise the first could be done before the
    // last has started, and the readings would hardly overlap.
    std::barrier start(kThreads);
    // One element for each thread, here and in refused. Different elements of a vector of int may
    // be written by different threads without a lock, as long as the vector is not resized.
    std::vector<int> accepted(kThreads, 0);
    std::vector<int> refused(kThreads, 0);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        // The thread's number is copied because the loop variable changes and then goes away.
        // Everything else is captured by reference and has to stay alive until the joins below.
        threads.emplace_back([&, thread] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // An exception that left the thread's function would end the whole program, so a
                // refusal is caught and counted here.
                try {
                    (void)registry.FromJson(round % 2 == 0 ? deepest : tooDeep);
                    // Reached only when the reading did not throw, so each round adds to exactly
                    // one of the two counts.
                    ++accepted[thread];
                } catch (const std::runtime_error&) {
                    ++refused[thread];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joining makes the counts safe to read from this thread, and a std::thread destroyed
        // while still joinable would end the program.
        thread.join();
    }
    for (int thread = 0; thread < kThreads; ++thread) {
        // Of the 200 rounds the even ones, 100, read the text with 8 levels and the odd ones the
        // text with 9. If the threads shared one counter, readings running side by side would add
        // up and some with 8 levels would be refused.
        EXPECT_EQ(accepted[thread], kRounds / 2) << thread;
        EXPECT_EQ(refused[thread], kRounds / 2) << thread;
    }
}

// ---- Classes ----

TEST(GraphActionClassesTest, TypeIdsAreTheQualifiedClassNames) {
    // The names are spelled out because they are also what is written as "type" in JSON: a change
    // to one of them changes the messages as well.
    const std::vector<std::pair<Tervan::TypeId, const char*>> ids{
        {AddNode::TypeId(), "Tervan::Graph::GraphActions::AddNode"},
        {RemoveNode::TypeId(), "Tervan::Graph::GraphActions::RemoveNode"},
        {AddPipe::TypeId(), "Tervan::Graph::GraphActions::AddPipe"},
        {RemovePipe::TypeId(), "Tervan::Graph::GraphActions::RemovePipe"},
        {ConnectApi::TypeId(), "Tervan::Graph::GraphActions::ConnectApi"},
        {DisconnectApi::TypeId(), "Tervan::Graph::GraphActions::DisconnectApi"},
        {SetPlugins::TypeId(), "Tervan::Graph::GraphActions::SetPlugins"},
        {SetPorts::TypeId(), "Tervan::Graph::GraphActions::SetPorts"},
        {Start::TypeId(), "Tervan::Graph::GraphActions::Start"},
        {Stop::TypeId(), "Tervan::Graph::GraphActions::Stop"},
        {RouteAction::TypeId(), "Tervan::Graph::GraphActions::RouteAction"},
    };
    for (const auto& [id, name] : ids) {
        EXPECT_EQ(id.GetName(), name);
    }
    // The registry picks a converter by type, so this one has to carry the id of the class it
    // converts.
    EXPECT_EQ(RouteActionJsonConverter().GetTypeId(), RouteAction::TypeId());
}

} // namespace
