/*
 * Drives the graph's actions through a ReduxStore and checks the GraphState that comes out, or the
 * text of the runtime error when an action is refused. Builder functions fill action objects and
 * small node states, and the fixture makes a starting graph by dispatching those same actions:
 * ports first, then nodes with their states, then pipes and a connection. One large table covers
 * refusals, with a graph of its own for each row, and the shorter cases after it cover what is
 * accepted and what is left behind. The last cases bypass the store and call the reducer, Apply
 * and the type ids directly.
 */
#include "graph/actions/graph/AddNodePrivate.h"
#include "graph/actions/graph/AddPipePrivate.h"
#include "graph/actions/graph/ConnectApiPrivate.h"
#include "graph/actions/graph/DisconnectApiPrivate.h"
#include "graph/actions/graph/RemoveNodePrivate.h"
#include "graph/actions/graph/RemovePipePrivate.h"
#include "graph/actions/graph/SetPlugins.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/SetPortsReducer.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/UpdateNodePrivate.h"
#include "graph/engine/AcceptedApis.h"
#include "graph/engine/ApiConnection.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/pipes/PipeDescription.h"
#include "graph/engine/pipes/PipeEndpoint.h"
#include "graph/state/GraphState.h"
#include "graph/state/GraphStateJsonConverter.h"
#include "graph/state/NodeState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "support/JsonTestSupport.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace {

using TestSupport::RuntimeErrorMessage;

using namespace Tervan::Graph;
using namespace Tervan::Graph::GraphActions;
using Tervan::ConverterRegistry;
using Tervan::Redux::Action;
using Tervan::Redux::ReduxStore;
using Tervan::Redux::State;

// InitialGraphState puts this name and the next one in mPlugins, and a node can be added only if
// its type matches an entry there exactly: a trailing space or lower case is refused.
const std::string kAnalogStore = "Tervan::Graph::AnalogStore";
const std::string kDigitalStore = "Tervan::Graph::DigitalStore";

// The attached argument lists the occupied indexes; it is not a count. Port(2, {"A", "B"}, {1})
// has indexes 0 and 1, of which 1 is taken. The default, an empty list, is a port with nothing
// attached.
PortDescription Port(uint64_t length, std::vector<std::string> types, std::vector<uint64_t> attached = {}) {
    return PortDescription{length, std::move(types), std::move(attached)};
}

// Node 0 stands for the graph itself, so its port is looked up among the graph's own ports. There
// the direction turns round: a graph input port serves as the source of a pipe and a graph output
// port as its target.
PipeEndpoint Endpoint(uint64_t node, std::string port, uint64_t index) {
    return PipeEndpoint{node, std::move(port), index};
}

// ---- Action builders, as the graph's thunks fill them ----

std::shared_ptr<Action> AddNodeAction(uint64_t id, std::string type) {
    // The builders return the base type so that actions of different classes can sit in one table.
    // A caller may dispatch *AddNodeAction(...) directly, because the temporary pointer lives
    // until the end of the full expression.
    auto action = std::make_shared<AddNodePrivate>();
    action->mId = id;
    action->mNodeType = std::move(type);
    return action;
}

std::shared_ptr<Action> RemoveNodeAction(uint64_t id) {
    auto action = std::make_shared<RemoveNodePrivate>();
    action->mId = id;
    return action;
}

std::shared_ptr<Action> AddPipeAction(uint64_t id, PipeEndpoint from, PipeEndpoint to) {
    auto action = std::make_shared<AddPipePrivate>();
    action->mId = id;
    action->mPipe = PipeDescription{std::move(from), std::move(to)};
    return action;
}

std::shared_ptr<Action> RemovePipeAction(uint64_t id) {
    auto action = std::make_shared<RemovePipePrivate>();
    action->mId = id;
    return action;
}

std::shared_ptr<Action> UpdateNodeAction(uint64_t id, std::shared_ptr<const NodeState> state) {
    auto action = std::make_shared<UpdateNodePrivate>();
    action->mNodeId = id;
    // The pointer is passed on, not the contents, so a case can later compare the graph's entry
    // with its own pointer by identity. A null state can be passed too.
    action->mNodeState = std::move(state);
    return action;
}

std::shared_ptr<Action> ConnectApiAction(uint64_t id, uint64_t from, uint64_t to, uint64_t index = 0) {
    auto action = std::make_shared<ConnectApiPrivate>();
    action->mId = id;
    action->mConnection = ApiConnection{from, to, index};
    return action;
}

std::shared_ptr<Action> DisconnectApiAction(uint64_t id) {
    auto action = std::make_shared<DisconnectApiPrivate>();
    action->mId = id;
    return action;
}

using PortMap = std::unordered_map<std::string, PortDescription>;

// Both maps are filled on every call, so an empty map declares that the graph has no ports on that
// side; it does not mean "leave that side alone".
std::shared_ptr<Action> SetPortsAction(PortMap inputs, PortMap outputs) {
    auto action = std::make_shared<SetPorts>();
    action->mInputPorts = std::move(inputs);
    action->mOutputPorts = std::move(outputs);
    return action;
}

// ---- The graph the cases work on ----
//
// Graph ports: input "gin" (1 index, A), input "gin2" (2, B), output "gout" (1, B).
// 1 producer: output "out" (2 indexes, A and B; index 1 attached), input "in" (1, A); offers "Api.Store".
// 2 consumer: input "in" (2, B and A), output "out" (1, B); accepts "Api.Other" and "Api.Store".
// 3 plain:    inputs "in" (1, C), "untyped" (1, no type), "busy" (1, A; index 0 attached); output "untyped" (1,
//             no type); offers and accepts nothing.
// 4 picky:    accepts only "Api.Other".
// Connected adds pipe 10 (1.out[0] -> 2.in[0]), pipe 11 (graph gin[0] -> 2.in[1]), pipe 12 (2.out[0] -> graph
// gout[0]) and connection 20 (1 -> 2 at index 0).
enum class Scenario { Connected, Unconnected };

std::shared_ptr<const NodeState> Producer() {
    auto state = std::make_shared<NodeState>();
    state->mName = "producer";
    // Index 1 is marked attached with no pipe behind it, which gives the "source index attached"
    // row its occupied index. Index 0 stays unattached even after pipe 10 is added, because adding
    // a pipe does not edit the state a node reported. That is why many rows can still use out[0]
    // as a valid source and reach the check on the target.
    state->mOutputPorts["out"] = Port(2, {"A", "B"}, {1});
    state->mInputPorts["in"] = Port(1, {"A"});
    state->mApiProvided = "Api.Store";
    return state;
}

std::shared_ptr<const NodeState> Consumer() {
    auto state = std::make_shared<NodeState>();
    state->mName = "consumer";
    state->mInputPorts["in"] = Port(2, {"B", "A"});
    state->mOutputPorts["out"] = Port(1, {"B"});
    // The producer's "Api.Store" is second in the list, so connecting 1 to 2 succeeds only if the
    // search goes past the first entry.
    state->mApisAccepted = AcceptedApis{{"Api.Other", "Api.Store"}, 3, {}};
    return state;
}

std::shared_ptr<const NodeState> Plain() {
    auto state = std::make_shared<NodeState>();
    state->mName = "plain";
    state->mInputPorts["in"] = Port(1, {"C"});
    // A child may report a port without types, although SetPorts refuses such a port on the graph.
    // It shares no type with anything, so a pipe to or from it fails at the data type check.
    state->mInputPorts["untyped"] = Port(1, {});
    state->mInputPorts["busy"] = Port(1, {"A"}, {0});
    state->mOutputPorts["untyped"] = Port(1, {});
    return state;
}

// Has a list of accepted types that lacks "Api.Store", whereas Plain has no accepted types at all.
// The table uses both, since the two ways of not matching must give the same message.
std::shared_ptr<const NodeState> Picky() {
    auto state = std::make_shared<NodeState>();
    state->mName = "picky";
    state->mApisAccepted = AcceptedApis{{"Api.Other"}, 0, {}};
    return state;
}

// Builds a new object on every call and returns it non-const, so a case can alter it before a
// store takes it over, as the case with a pre-attached graph port does.
std::shared_ptr<GraphState> InitialGraphState() {
    auto state = std::make_shared<GraphState>();
    state->mName = "Vantix Graph";
    state->mCategory = NodeCategory::Graph;
    state->mExecutionState = NodeExecutionState::Stopped;
    state->mPlugins = {kAnalogStore, kDigitalStore};
    return state;
}

// Holds what the stores of one case share: the task executor provider and the JSON converters. The
// stores themselves are local to the cases, and since gtest constructs a new fixture for each
// test, nothing carries over from one to the next.
class GraphActionsTest : public ::testing::Test {
protected:
    // A graph store with the graph's reducer, as the graph kernel sets it up.
    ReduxStore MakeStore(std::shared_ptr<GraphState> initial = InitialGraphState()) {
        Tervan::DependencyInjector injector;
        // The provider must be in the injector before the store is built, because the store
        // receives the injector in its constructor.
        injector.Add(mProvider);
        ReduxStore store(std::move(initial), injector);
        // SetPorts takes effect through this reducer, while the actions named Private bring their
        // own Apply. The reducer therefore has to be in place before MakeGraph declares the
        // graph's ports.
        store.AddReducer(SetPortsReducer);
        return store;
    }

    // The order of the steps matters. Ports come first because SetPorts is refused once a pipe
    // touches the graph, as pipes 11 and 12 do, and nodes come before the pipes and the connection
    // that name them.
    ReduxStore MakeGraph(Scenario scenario) {
        ReduxStore store = MakeStore();
        store.Dispatch(
            *SetPortsAction({{"gin", Port(1, {"A"})}, {"gin2", Port(2, {"B"})}}, {{"gout", Port(1, {"B"})}}));
        const std::vector<std::pair<uint64_t, std::shared_ptr<const NodeState>>> nodes{
            {1, Producer()}, {2, Consumer()}, {3, Plain()}, {4, Picky()}};
        for (const auto& [id, state] : nodes) {
            // The add must precede the update, since an update for an id the graph does not hold
            // is dropped without an error. The update must in turn precede the pipes, since a node
            // without a state has no ports to connect.
            store.Dispatch(*AddNodeAction(id, kAnalogStore));
            store.Dispatch(*UpdateNodeAction(id, state));
        }
        if (scenario == Scenario::Connected) {
            store.Dispatch(*AddPipeAction(10, Endpoint(1, "out", 0), Endpoint(2, "in", 0)));
            // From here gin[0] counts as occupied, because for the graph's own ports the recorded
            // pipes decide. Child ports go by the attached list in the child's state, so 2.in[1]
            // still looks free to later actions.
            store.Dispatch(*AddPipeAction(11, Endpoint(0, "gin", 0), Endpoint(2, "in", 1)));
            store.Dispatch(*AddPipeAction(12, Endpoint(2, "out", 0), Endpoint(0, "gout", 0)));
            store.Dispatch(*ConnectApiAction(20, 1, 2, 0));
        }
        return store;
    }

    std::string Json(const ReduxStore& store) const {
        return Tervan::JsonToString(mRegistry.ToJson(*store.GetState()), false);
    }

    // The reference points into the state the store holds now. A dispatch that publishes another
    // state can release this one, so call Graph again after a dispatch instead of keeping the
    // reference. The cast throws std::bad_cast if the state is of another class.
    static const GraphState& Graph(const ReduxStore& store) {
        return dynamic_cast<const GraphState&>(*store.GetState());
    }

    void SetUp() override {
        // Json looks its converter up in this registry, so registration has to happen before any
        // case compares states as text.
        mRegistry.AddConverter(std::make_unique<GraphStateJsonConverter>());
        mRegistry.AddConverter(std::make_unique<NodeStateJsonConverter>());
    }

    std::shared_ptr<DefaultTaskExecutorProvider> mProvider = std::make_shared<DefaultTaskExecutorProvider>();
    ConverterRegistry mRegistry;
};

// ---- Every refusal, with its message; a refused action publishes nothing ----

struct RefusalCase {
    // Passed to SCOPED_TRACE, so that a failure names the row it came from.
    const char* description;
    Scenario scenario;
    // Created with the table, before the graph it will be sent to exists, so it can refer to nodes
    // and pipes only by id.
    std::shared_ptr<Action> action;
    const char* message;
};

// Several rows carry more than one fault on purpose, and the expected message then fixes which
// check runs first. Changing the order of checks in an action breaks those rows even though the
// action is still refused.
TEST_F(GraphActionsTest, EveryRefusedActionGivesItsMessageAndLeavesTheStateAsItWas) {
    const char* kIdZero = "A node cannot be given Id 0; this Id is reserved for the Graph";
    const char* kNodeExists = "Node with specified id already exists";
    const char* kTypeUnknown = "mNodeType does not match any of the types in mPlugins";
    // Also the answer for removing id 0: the graph is not an entry among its own nodes.
    const char* kNodeMissing = "Node with specified id does not exist";
    const char* kNodeHasPipes = "Cannot remove node that still has pipe connections";
    const char* kPipeExists = "Pipe with specified id already exists";
    const char* kEndpointNodeMissing = "Node with the specified mNodeId does not exist";
    // Covers an unknown name and a port of the wrong direction alike: a source is looked up among
    // a child's outputs and a target among its inputs. "in" of node 2 as a source therefore counts
    // as missing, although node 2 has an input of that name.
    const char* kChildPortMissing = "Node with the specified Port does not exist";
    // For a child's port. The same fault on one of the graph's own ports is worded as in
    // kGraphIndex.
    const char* kChildIndex = "Index is out of range";
    // Shared by child and graph ports, although occupancy is found differently: from the child's
    // attached list in one case, from the recorded pipes in the other.
    const char* kOccupied = "Port index is already occupied";
    const char* kGraphPortMissing = "Graph port does not exist";
    const char* kGraphIndex = "Port index is invalid";
    const char* kNoCommonType = "The specified ports do not share a common data type";
    const char* kPipeMissing = "Pipe with specified id does not exist";
    const char* kConnectionExists = "Provided id already exists in mApiConnections";
    // The graph as either end of a connection gives this too, since id 0 is not found among the
    // nodes.
    const char* kConnectionNodeMissing = "Node does not exist at the provided id";
    const char* kIncompatible = "The two provided nodes do not have compatible APIs";
    const char* kConnectionMissing = "Provided id does not exist in mApiConnections";
    const char* kPortsConnected = "Cannot issue SetPorts when there are existing port connections to the Graph";
    const char* kPortsInvalid = "Cannot issue SetPorts that contain invalid Ports";
    constexpr auto C = Scenario::Connected;
    constexpr auto U = Scenario::Unconnected;

    // Some rows show the order by their numbers. Pipe id 10 with both ends on unknown node 9 gives
    // kPipeExists, so the id comes first. Source out[2] on a port of length 2, with unknown target
    // node 9, gives kChildIndex, so the source is checked right through to its index before the
    // target is looked at. Connection id 20 between unknown nodes 9 and 9 gives kConnectionExists
    // in the same way.
    const std::vector<RefusalCase> cases{
        // Adding a node: the id is checked before the type.
        {"node id 0 with an unknown type", C, AddNodeAction(0, "unknown"), kIdZero},
        {"node id 0 with a known type", C, AddNodeAction(0, kAnalogStore), kIdZero},
        {"node id in use with an unknown type", C, AddNodeAction(1, "unknown"), kNodeExists},
        {"node id in use with a known type", C, AddNodeAction(4, kDigitalStore), kNodeExists},
        {"node type with a trailing space", C, AddNodeAction(9, kAnalogStore + " "), kTypeUnknown},
        {"node type in lower case", C, AddNodeAction(9, "tervan::graph::analogstore"), kTypeUnknown},
        {"empty node type", C, AddNodeAction(9, ""), kTypeUnknown},
        {"node type of a kind not listed", C, AddNodeAction(9, "Tervan::Graph::AnalyzerNode"), kTypeUnknown},

        // Removing a node.
        {"unknown node", C, RemoveNodeAction(9), kNodeMissing},
        {"the graph itself", C, RemoveNodeAction(0), kNodeMissing},
        {"node that is the source of a pipe", C, RemoveNodeAction(1), kNodeHasPipes},
        {"node that is the target of a pipe", C, RemoveNodeAction(2), kNodeHasPipes},

        // Adding a pipe: the id first, then the source, then the target, then the data types.
        {"pipe id in use", C, AddPipeAction(10, Endpoint(9, "x", 0), Endpoint(9, "x", 0)), kPipeExists},
        {"source node unknown", C, AddPipeAction(30, Endpoint(9, "out", 0), Endpoint(8, "in", 0)),
         kEndpointNodeMissing},
        {"target node unknown", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(9, "in", 0)),
         kEndpointNodeMissing},
        {"source is a child's input port", C, AddPipeAction(30, Endpoint(2, "in", 0), Endpoint(2, "in", 1)),
         kChildPortMissing},
        {"source port unknown", C, AddPipeAction(30, Endpoint(1, "missing", 0), Endpoint(2, "in", 1)),
         kChildPortMissing},
        {"target is a child's output port", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(1, "out", 0)),
         kChildPortMissing},
        {"source index at the port's length", C, AddPipeAction(30, Endpoint(1, "out", 2), Endpoint(9, "in", 0)),
         kChildIndex},
        {"source index far beyond the port", C,
         AddPipeAction(30, Endpoint(1, "out", std::numeric_limits<uint64_t>::max()), Endpoint(2, "in", 1)),
         kChildIndex},
        {"target index at the port's length", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(2, "in", 2)),
         kChildIndex},
        {"source index attached", C, AddPipeAction(30, Endpoint(1, "out", 1), Endpoint(2, "in", 1)), kOccupied},
        {"target index attached", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(3, "busy", 0)), kOccupied},
        {"graph port unknown", C, AddPipeAction(30, Endpoint(0, "nope", 0), Endpoint(2, "in", 1)), kGraphPortMissing},
        {"graph output port as a source", C, AddPipeAction(30, Endpoint(0, "gout", 0), Endpoint(2, "in", 1)),
         kGraphPortMissing},
        {"graph input port as a target", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(0, "gin", 0)),
         kGraphPortMissing},
        {"graph source index at the port's length", C, AddPipeAction(30, Endpoint(0, "gin", 1), Endpoint(2, "in", 1)),
         kGraphIndex},
        {"graph target index at the port's length", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(0, "gout", 1)),
         kGraphIndex},
        {"graph source already used by a pipe", C, AddPipeAction(30, Endpoint(0, "gin", 0), Endpoint(3, "in", 0)),
         kOccupied},
        {"graph target already used by a pipe", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(0, "gout", 0)),
         kOccupied},
        {"no type in common", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(3, "in", 0)), kNoCommonType},
        {"target without types", C, AddPipeAction(30, Endpoint(1, "out", 0), Endpoint(3, "untyped", 0)), kNoCommonType},
        {"source without types", C, AddPipeAction(30, Endpoint(3, "untyped", 0), Endpoint(2, "in", 1)), kNoCommonType},
        {"graph source with no type in common", U, AddPipeAction(30, Endpoint(0, "gin", 0), Endpoint(3, "in", 0)),
         kNoCommonType},

        // Removing a pipe.
        {"unknown pipe", C, RemovePipeAction(99), kPipeMissing},
        {"pipe on a graph without pipes", U, RemovePipeAction(0), kPipeMissing},

        // Connecting an interface.
        {"connection id in use", C, ConnectApiAction(20, 9, 9), kConnectionExists},
        {"provider unknown", C, ConnectApiAction(21, 9, 2), kConnectionNodeMissing},
        {"consumer unknown", C, ConnectApiAction(21, 1, 9), kConnectionNodeMissing},
        {"the graph as the consumer", C, ConnectApiAction(21, 1, 0), kConnectionNodeMissing},
        {"the graph as the provider", C, ConnectApiAction(21, 0, 2), kConnectionNodeMissing},
        {"consumer accepting nothing", C, ConnectApiAction(21, 1, 3), kIncompatible},
        {"consumer accepting another type", C, ConnectApiAction(21, 1, 4), kIncompatible},
        {"provider connected to itself without accepting", C, ConnectApiAction(21, 1, 1), kIncompatible},

        // Disconnecting an interface.
        {"unknown connection", C, DisconnectApiAction(99), kConnectionMissing},

        // Declaring the graph's ports.
        {"ports while pipes touch the graph", C, SetPortsAction({}, {}), kPortsConnected},
        {"unchanged ports while pipes touch the graph", C,
         SetPortsAction({{"gin", Port(1, {"A"})}, {"gin2", Port(2, {"B"})}}, {{"gout", Port(1, {"B"})}}),
         kPortsConnected},
        {"input port of length 0", U, SetPortsAction({{"in", Port(0, {"A"})}}, {}), kPortsInvalid},
        {"input port without types", U, SetPortsAction({{"in", Port(1, {})}}, {}), kPortsInvalid},
        {"input port with an attached index", U, SetPortsAction({{"in", Port(2, {"A"}, {0})}}, {}), kPortsInvalid},
        {"one bad output port among good ones", U,
         SetPortsAction({{"in", Port(1, {"A"})}}, {{"out", Port(1, {"A"})}, {"bad", Port(0, {"A"})}}), kPortsInvalid},
    };

    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(refusal.description);
        // A graph of its own for each row keeps the rows independent, so they can be reordered or
        // removed freely.
        ReduxStore store = MakeGraph(refusal.scenario);
        // Holding this pointer keeps the old state alive. Otherwise a new state could be allocated
        // at the same address, and the pointer comparison below would pass although something had
        // been published.
        const std::shared_ptr<const State> before = store.GetState();
        const std::string jsonBefore = Json(store);

        EXPECT_EQ(RuntimeErrorMessage([&] { store.Dispatch(*refusal.action); }), refusal.message);

        // The same pointer proves that no new state was published; the JSON comparison after it
        // catches a change made inside the existing object.
        EXPECT_EQ(store.GetState(), before);
        EXPECT_EQ(Json(store), jsonBefore);
    }
}

// The attached index has to be planted in the initial state, because SetPorts refuses ports that
// already have one. No pipe is recorded here, so the refusal comes from the attached list alone,
// while the table covers refusal because of pipes.
TEST_F(GraphActionsTest, SetPortsIsRefusedWhileAGraphPortHasAttachedIndexes) {
    auto initial = InitialGraphState();
    initial->mOutputPorts["gout"] = Port(1, {"B"}, {0});
    ReduxStore store = MakeStore(initial);
    const auto before = store.GetState();
    EXPECT_EQ(RuntimeErrorMessage([&] { store.Dispatch(*SetPortsAction({}, {})); }),
              "Cannot issue SetPorts when there are existing port connections to the Graph");
    EXPECT_EQ(store.GetState(), before);
}

// ---- Nodes ----

TEST_F(GraphActionsTest, AddedNodeHasNoStateUntilItsFirstUpdate) {
    ReduxStore store = MakeStore();
    store.Dispatch(*AddNodeAction(5, kDigitalStore));
    // An added node is a key with a null value, so code that finds the id must still test the
    // pointer before using it. ASSERT stops the case here if the key is absent, since at() would
    // throw.
    ASSERT_TRUE(Graph(store).mNodes.contains(5));
    EXPECT_EQ(Graph(store).mNodes.at(5), nullptr);
    // The id is taken from the moment of the add, even while its state is null.
    EXPECT_EQ(RuntimeErrorMessage([&] { store.Dispatch(*AddNodeAction(5, kDigitalStore)); }),
              "Node with specified id already exists");

    // The record is shared with the child's store, not copied, and every update replaces it.
    const auto first = Producer();
    store.Dispatch(*UpdateNodeAction(5, first));
    // Compares pointers, not contents: an equal copy of the state would fail.
    EXPECT_EQ(Graph(store).mNodes.at(5), first);
    const auto second = Consumer();
    store.Dispatch(*UpdateNodeAction(5, second));
    EXPECT_EQ(Graph(store).mNodes.at(5), second);
}

// Adds the two ends of the permitted range, 1 because 0 is reserved and the largest uint64_t, then
// removes the upper one. An id cut to fewer bits on the way would show up as a wrong size or a
// wrong key.
TEST_F(GraphActionsTest, NodeIdsUseTheWholeUnsignedRange) {
    ReduxStore store = MakeStore();
    constexpr uint64_t kHighest = std::numeric_limits<uint64_t>::max();
    store.Dispatch(*AddNodeAction(kHighest, kAnalogStore));
    store.Dispatch(*AddNodeAction(1, kAnalogStore));
    EXPECT_EQ(Graph(store).mNodes.size(), 2u);
    store.Dispatch(*RemoveNodeAction(kHighest));
    EXPECT_FALSE(Graph(store).mNodes.contains(kHighest));
    EXPECT_TRUE(Graph(store).mNodes.contains(1));
}

// In contrast to removing an unknown node, this is no error. It also shows that an update cannot
// create an entry; only an add does.
TEST_F(GraphActionsTest, UpdateOfANodeTheGraphDoesNotHoldIsDropped) {
    ReduxStore store = MakeGraph(Scenario::Connected);
    const auto before = store.GetState();
    const std::string jsonBefore = Json(store);
    store.Dispatch(*UpdateNodeAction(9, Producer()));
    // A state is published, unchanged.
    EXPECT_NE(store.GetState(), before);
    EXPECT_FALSE(Graph(store).mNodes.contains(9));
    EXPECT_EQ(Json(store), jsonBefore);
}

TEST_F(GraphActionsTest, RemovingANodeLeavesItsInterfaceConnections) {
    ReduxStore store = MakeGraph(Scenario::Connected);
    // The pipes have to go first, because a node with pipes cannot be removed: pipe 10 holds nodes
    // 1 and 2, and pipes 11 and 12 hold node 2. Connection 20 does not stand in the way.
    for (const uint64_t pipe : {10, 11, 12}) {
        store.Dispatch(*RemovePipeAction(pipe));
    }
    store.Dispatch(*RemoveNodeAction(1));
    store.Dispatch(*RemoveNodeAction(2));
    // Valid for the checks up to the next dispatch; the check after DisconnectApi fetches the
    // state again.
    const GraphState& graph = Graph(store);
    EXPECT_FALSE(graph.mNodes.contains(1));
    EXPECT_FALSE(graph.mNodes.contains(2));
    ASSERT_TRUE(graph.mApiConnections.contains(20));
    EXPECT_EQ(graph.mApiConnections.at(20), (ApiConnection{1, 2, 0}));

    // The connection outlives its nodes until it is disconnected.
    store.Dispatch(*DisconnectApiAction(20));
    EXPECT_TRUE(Graph(store).mApiConnections.empty());
}

// ---- Pipes ----

TEST_F(GraphActionsTest, PipeIdZeroIsAnOrdinaryId) {
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    // Zero is reserved among node ids only. Pipe ids come from a separate set, in which it has no
    // special meaning.
    store.Dispatch(*AddPipeAction(0, Endpoint(1, "out", 0), Endpoint(2, "in", 0)));
    EXPECT_EQ(Graph(store).mPipes.at(0), (PipeDescription{Endpoint(1, "out", 0), Endpoint(2, "in", 0)}));
    // The second pipe aims at in[1], which is free and shares a type with the source, so the
    // repeated id is the only ground for refusal.
    EXPECT_EQ(
        RuntimeErrorMessage([&] { store.Dispatch(*AddPipeAction(0, Endpoint(1, "out", 0), Endpoint(2, "in", 1))); }),
        "Pipe with specified id already exists");
}

TEST_F(GraphActionsTest, PortsNeedShareOnlyOneDataTypeInAnyPosition) {
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    // "out" carries A and B; "gout" only B, the source's second type.
    store.Dispatch(*AddPipeAction(1, Endpoint(1, "out", 0), Endpoint(0, "gout", 0)));
    EXPECT_TRUE(Graph(store).mPipes.contains(1));
}

TEST_F(GraphActionsTest, GraphPortsAreOccupiedOnlyByRecordedPipes) {
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    // Straight through the graph: its input port is a source and its output port a target.
    store.Dispatch(*AddPipeAction(1, Endpoint(0, "gin2", 1), Endpoint(0, "gout", 0)));
    // The other index of the same port is still free; the used one is not.
    store.Dispatch(*AddPipeAction(2, Endpoint(0, "gin2", 0), Endpoint(2, "in", 0)));
    // Target in[1] is free and both ports carry B, so the refusal can come only from pipe 1
    // holding gin2[1].
    EXPECT_EQ(
        RuntimeErrorMessage([&] { store.Dispatch(*AddPipeAction(3, Endpoint(0, "gin2", 1), Endpoint(2, "in", 1))); }),
        "Port index is already occupied");

    // Removing the pipe frees the graph's port again.
    store.Dispatch(*RemovePipeAction(1));
    // Id 3 can be used now because the refused attempt above did not record it.
    store.Dispatch(*AddPipeAction(3, Endpoint(0, "gin2", 1), Endpoint(2, "in", 1)));
    // Pipes 2 and 3 remain: 1 and 2 were added, 3 was refused, 1 was removed and 3 was then added.
    EXPECT_EQ(Graph(store).mPipes.size(), 2u);
}

TEST_F(GraphActionsTest, ChildPortsAreOccupiedByWhatTheChildReports) {
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    // Producer's state lists only index 1 as attached, and this pipe does not change that list, so
    // out[0] still counts as free for the next one.
    store.Dispatch(*AddPipeAction(1, Endpoint(1, "out", 0), Endpoint(2, "in", 0)));
    // Until the child reports the index as attached, the graph state lets a second pipe name it.
    store.Dispatch(*AddPipeAction(2, Endpoint(1, "out", 0), Endpoint(2, "in", 1)));
    EXPECT_EQ(Graph(store).mPipes.size(), 2u);
}

// ---- Interface connections ----

TEST_F(GraphActionsTest, ConnectionsAreRecordedWhenNoInterfaceIsOfferedOrItsTypeIsAccepted) {
    // The consumer's accepted types matter only if the provider offers something. Nodes 3 and 4
    // offer nothing, so they connect to a node that accepts nothing; node 1 offers "Api.Store" and
    // needs it in node 2's list. Compare the table, where 1 to 1 is refused because node 1 offers
    // a type it does not accept.
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    store.Dispatch(*ConnectApiAction(1, 3, 3, 7));  // the same node at both ends
    store.Dispatch(*ConnectApiAction(2, 4, 3, 0));  // a consumer that accepts nothing
    store.Dispatch(*ConnectApiAction(3, 1, 2, 99)); // the index is the consumer's to judge
    const GraphState& graph = Graph(store);
    EXPECT_EQ(graph.mApiConnections.at(1), (ApiConnection{3, 3, 7}));
    EXPECT_EQ(graph.mApiConnections.at(2), (ApiConnection{4, 3, 0}));
    EXPECT_EQ(graph.mApiConnections.at(3), (ApiConnection{1, 2, 99}));
}

// ---- A node recorded before its first state ----

TEST_F(GraphActionsTest, ANodeWithoutAStateHasNoPortsAndNoInterfaces) {
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    // Adds the entry but sends no update, so node 7 exists with a null state. The checks below
    // expect ordinary refusals, which means the null must be treated as an empty node and not
    // dereferenced.
    store.Dispatch(*AddNodeAction(7, kAnalogStore));
    EXPECT_EQ(
        RuntimeErrorMessage([&] { store.Dispatch(*AddPipeAction(1, Endpoint(1, "out", 0), Endpoint(7, "in", 0))); }),
        "Node with the specified Port does not exist");
    EXPECT_EQ(
        RuntimeErrorMessage([&] { store.Dispatch(*AddPipeAction(1, Endpoint(7, "out", 0), Endpoint(2, "in", 0))); }),
        "Node with the specified Port does not exist");
    // Node 1 offers "Api.Store" and node 7 accepts nothing, hence the refusal. The opposite
    // direction just below is recorded, because node 7 offers nothing that would have to be
    // accepted.
    EXPECT_EQ(RuntimeErrorMessage([&] { store.Dispatch(*ConnectApiAction(1, 1, 7)); }),
              "The two provided nodes do not have compatible APIs");
    store.Dispatch(*ConnectApiAction(1, 7, 2));
    EXPECT_TRUE(Graph(store).mApiConnections.contains(1));
    // It can be removed again, as the graph does when the node cannot be built.
    store.Dispatch(*RemoveNodeAction(7));
    EXPECT_FALSE(Graph(store).mNodes.contains(7));
}

// ---- The graph's ports and node kinds ----

TEST_F(GraphActionsTest, SetPortsReplacesBothPortMapsWhole) {
    // The unconnected graph is needed here, since SetPorts is refused while pipes 11 and 12 exist.
    ReduxStore store = MakeGraph(Scenario::Unconnected);
    // "data" appears as both an input and an output, with different lengths and types. The two
    // maps are separate, so a name has to be unique only within its own side.
    const PortMap inputs{{"data", Port(3, {"A", "B"})}};
    const PortMap outputs{{"data", Port(1, {"C"})}, {"log", Port(1, {"D"})}};
    store.Dispatch(*SetPortsAction(inputs, outputs));
    EXPECT_EQ(Graph(store).mInputPorts, inputs);
    EXPECT_EQ(Graph(store).mOutputPorts, outputs);

    // Empty maps hold no invalid port, so they are accepted, and they clear what was declared
    // before.
    store.Dispatch(*SetPortsAction({}, {}));
    EXPECT_TRUE(Graph(store).mInputPorts.empty());
    EXPECT_TRUE(Graph(store).mOutputPorts.empty());
    // Nothing else of the graph changed.
    EXPECT_EQ(Graph(store).mNodes.size(), 4u);
}

// The list given in the action does not reach the state: the two names from InitialGraphState
// remain. The pointer still changes, so a new state object alone does not tell an observer that
// anything in it differs.
TEST_F(GraphActionsTest, SetPluginsPublishesTheUnchangedState) {
    ReduxStore store = MakeStore();
    const auto before = store.GetState();
    SetPlugins plugins;
    plugins.mPlugins = {"Tervan::Graph::Elsewhere"};
    store.Dispatch(plugins);
    EXPECT_NE(store.GetState(), before);
    EXPECT_EQ(Graph(store).mPlugins, (std::vector<std::string>{kAnalogStore, kDigitalStore}));
}

TEST_F(GraphActionsTest, TheReducerIgnoresEveryOtherAction) {
    GraphState graph;
    // A pipe with both ends on the graph is the condition under which SetPorts is refused, so
    // silence here shows that the reducer looks at the action's class before it checks for pipes.
    graph.mPipes.emplace(1, PipeDescription{Endpoint(0, "in", 0), Endpoint(0, "out", 0)});
    // Would be refused were it SetPorts.
    EXPECT_NO_THROW(SetPortsReducer(graph, Start()));
    // A NodeState is the wrong class for this reducer. With Start nothing is thrown, so the action
    // is examined before the state is cast; with SetPorts the cast is reached and fails.
    NodeState node;
    EXPECT_NO_THROW(SetPortsReducer(node, Start()));
    EXPECT_THROW(SetPortsReducer(node, SetPorts()), std::bad_cast);
}

// ---- Classes and type ids ----

TEST(GraphPrivateActionsTest, ApplyRefusesAStateThatIsNotAGraphState) {
    // The values need not fit any graph, hence the null node state and the empty endpoints: the
    // expected failure is the cast of the state, not a check on the fields.
    const std::vector<std::shared_ptr<Action>> actions{
        AddNodeAction(1, kAnalogStore), RemoveNodeAction(1),       AddPipeAction(1, {}, {}), RemovePipeAction(1),
        UpdateNodeAction(1, nullptr),   ConnectApiAction(1, 1, 2), DisconnectApiAction(1)};
    for (const auto& action : actions) {
        NodeState node;
        // The type name is added to the message because the loop would otherwise not show which
        // action failed.
        EXPECT_THROW(action->Apply(node), std::bad_cast) << action->GetTypeId().GetName();
    }
}

// The names are written out as literals, so renaming or moving one of these classes, or changing
// its id, fails here until the string is changed as well.
TEST(GraphPrivateActionsTest, TypeIdsAreTheQualifiedClassNames) {
    const std::vector<std::pair<Tervan::TypeId, const char*>> ids{
        {AddNodePrivate::TypeId(), "Tervan::Graph::GraphActions::AddNodePrivate"},
        {RemoveNodePrivate::TypeId(), "Tervan::Graph::GraphActions::RemoveNodePrivate"},
        {AddPipePrivate::TypeId(), "Tervan::Graph::GraphActions::AddPipePrivate"},
        {RemovePipePrivate::TypeId(), "Tervan::Graph::GraphActions::RemovePipePrivate"},
        {UpdateNodePrivate::TypeId(), "Tervan::Graph::GraphActions::UpdateNodePrivate"},
        {ConnectApiPrivate::TypeId(), "Tervan::Graph::GraphActions::ConnectApiPrivate"},
        {DisconnectApiPrivate::TypeId(), "Tervan::Graph::GraphActions::DisconnectApiPrivate"},
    };
    for (const auto& [id, name] : ids) {
        EXPECT_EQ(id.GetName(), name);
    }
    // Asks an instance for its id and compares it with the static one, since the two are obtained
    // by separate functions that have to agree.
    EXPECT_EQ(AddNodePrivate().GetTypeId(), AddNodePrivate::TypeId());
    EXPECT_EQ(UpdateNodePrivate().GetTypeId(), UpdateNodePrivate::TypeId());
}

} // namespace
