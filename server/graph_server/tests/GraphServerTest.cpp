// The graph server driven over loopback by WebSocket clients: sessions, action lists and their replies, pushes through
// a pass-through graph, state publications, deletes, bridges, several clients, connection ends and shutdown, and the
// entry points of the built library.

#include "ServerTestSupport.h"

#include "graph_server/GraphServer.h"
#include "graph_server/detail/GraphServerInternals.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "support/WebSocketTestClient.h"
#include "tervan_base/json/JsonHelpers.h"

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace GraphServerTestSupport;
using Tervan::Detail::GraphServerInternals;
using TestSupport::LockedStdoutCapture;
using TestSupport::Parse;
using TestSupport::Watchdog;

// The "graphState" of an action list's reply.
rapidjson::Document GraphStateOf(const std::string& reply) {
    const rapidjson::Document contents = Parse(reply);
    rapidjson::Document state;
    if (const rapidjson::Value* graphState = Tervan::GetValueByPointer(contents, "/graphState")) {
        state.CopyFrom(*graphState, state.GetAllocator());
    }
    return state;
}

// The ids of the nodes a graph state holds.
std::vector<std::string> NodeIds(const std::string& reply) {
    std::vector<std::string> ids;
    const rapidjson::Document state = GraphStateOf(reply);
    if (const rapidjson::Value* nodes = Tervan::GetValueByPointer(state, "/graph/nodes")) {
        for (const auto& member : nodes->GetObject()) {
            ids.emplace_back(member.name.GetString());
        }
    }
    return ids;
}

// ---- Sessions and action lists ----

TEST(GraphServerTest, GraphInitIsAnsweredAndASessionIdInUseIsRefused) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    ServerFixture fixture;
    Client client(fixture.Port());

    EXPECT_EQ(client.Exchange(InitRequest(7, -3)), Client::InitResponse(7, -3));
    client.Send(InitRequest(8, -3));
    client.ExpectNothingBeforeSentinel();
    EXPECT_EQ(
        ErrorLines(capture),
        std::vector<std::string>{"error processing message from client: start capture - session id already in use"});
    // The first instance still works.
    const std::string reply = client.Exchange(ActionsRequest(9, -3, {AddNodeAction(4, kDisaggregator)}));
    EXPECT_EQ(NodeIds(reply), std::vector<std::string>{"4"});

    const auto lines = capture.LinesStartingWith("Remote Request, Type: ");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Remote Request, Type: Tervan::Graph::GraphInitRequestData, destination: 1, session id: n/a");
    EXPECT_EQ(lines[2], "Remote Request, Type: Tervan::Graph::DeleteGraphData, destination: 1, session id: 999999");
}

TEST(GraphServerTest, EmptyActionListIsAnsweredWithTheGraphStateAndTheRequestId) {
    Watchdog watchdog;
    ServerFixture fixture;
    Client client(fixture.Port());
    ASSERT_EQ(client.Exchange(InitRequest(1, 5)), Client::InitResponse(1, 5));

    EXPECT_EQ(client.Exchange(ActionsRequest(18446744073709551615u, 5, {})),
              R"({"type":"Tervan::Graph::GraphStateData","id":1,"requestId":18446744073709551615,"graphState":)"
              R"({"graph":{"nodes":{},"pipes":{},"apiConnections":{}},"type":"Tervan::Graph::GraphState",)"
              R"("plugins":[{"type":"Tervan::Graph::DisaggregatorNode"},{"type":"Tervan::Graph::AnalogCreatorNode"},)"
              R"({"type":"Tervan::Graph::AnalogRenderer"},{"type":"Tervan::Graph::AnalogStore"},)"
              R"({"type":"Tervan::Graph::AnalogMeasurer"},{"type":"Tervan::Graph::AnalogTriggerNode"},)"
              R"({"type":"Tervan::Graph::AnalogCalibrationFilter"},{"type":"Tervan::Graph::DigitalCreatorNode"},)"
              R"({"type":"Tervan::Graph::DigitalStore"},{"type":"Tervan::Graph::DigitalRenderer"},)"
              R"({"type":"Tervan::Graph::DigitalMeasurer"},{"type":"Tervan::Graph::DigitalTriggerNode"},)"
              R"({"type":"Tervan::Graph::DigitalExporterNode"},{"type":"Tervan::Graph::AnalogExporterNode"},)"
              R"({"type":"Tervan::Graph::AnalyzerNode"},{"type":"Tervan::Graph::UsbInterfaceNode"}],)"
              R"("name":"Vantix Graph","category":"Graph","memoryBytes":0,"executionState":"Stopped",)"
              R"("executionPriority":0,"apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},)"
              R"("serializationStatus":null},"meta":{"destination":"GraphServer","sessionId":5}})");
}

TEST(GraphServerTest, RefusedActionKeepsTheEarlierOnesAndIsNotAnswered) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    ServerFixture fixture;
    Client client(fixture.Port());
    ASSERT_EQ(client.Exchange(InitRequest(1, 1)), Client::InitResponse(1, 1));

    client.Send(ActionsRequest(2, 1,
                               {AddNodeAction(1, kDisaggregator), AddNodeAction(2, "Tervan::Graph::Nothing"),
                                AddNodeAction(3, kDisaggregator)}));
    client.ExpectNothingBeforeSentinel();
    EXPECT_EQ(ErrorLines(capture),
              std::vector<std::string>{
                  "error processing message from client: mNodeType does not match any of the types in mPlugins"});
    // The line before it names the action that failed, and the kind an AddNode was sent with.
    const std::string failed =
        "action 2 of 3 (AddNode of kind \"Tervan::Graph::Nothing\"): mNodeType does not match "
        "any of the types in mPlugins\n";
    const std::string text = capture.Text();
    ASSERT_NE(text.find(failed), std::string::npos) << text;
    EXPECT_LT(text.find(failed), text.find("error processing message from client: ")) << text;
    EXPECT_EQ(NodeIds(client.Exchange(ActionsRequest(3, 1, {}))), std::vector<std::string>{"1"});

    // The kind is the client's text: escaped, so that it cannot end the line or the quotation.
    capture.Clear();
    client.Send(ActionsRequest(6, 1, {AddNodeAction(6, R"(X\"), forged\nline)")}));
    client.ExpectNothingBeforeSentinel();
    EXPECT_EQ(capture.LinesStartingWith("action "),
              std::vector<std::string>{R"(action 1 of 1 (AddNode of kind "X\"), forged\nline"): mNodeType does not )"
                                       "match any of the types in mPlugins"});

    // An action that cannot even be read fails the whole list before anything is dispatched.
    capture.Clear();
    client.Send(ActionsRequest(4, 1, {AddNodeAction(5, kDisaggregator), R"({"type":"Tervan::Graph::Nothing"})"}));
    client.ExpectNothingBeforeSentinel();
    EXPECT_EQ(ErrorLines(capture),
              std::vector<std::string>{
                  "error processing message from client: Could not find appropriate Converter for provided JSON type"});
    EXPECT_EQ(capture.LinesStartingWith("action "), std::vector<std::string>{});
    EXPECT_EQ(NodeIds(client.Exchange(ActionsRequest(5, 1, {}))), std::vector<std::string>{"1"});
}

TEST(GraphServerTest, RequestsThatCannotBeRoutedAreReportedAndNotAnswered) {
    Watchdog watchdog;
    // Outlives the server, whose threads print into it.
    LockedStdoutCapture capture;
    ServerFixture fixture;
    Client client(fixture.Port());
    client.CreatePassThroughSession(1);

    struct Case {
        std::string contents;
        std::optional<std::string> error; // none: only the request line
        bool printed = true;              // whether the request line comes first
    };
    const std::vector<Case> cases = {
        {R"({"type":"Tervan::Graph::GraphActionData","id":1,"actions":[]})", "json missing meta", false},
        {R"({"id":1,"meta":{"destination":"GraphServer","sessionId":1}})", "json missing type", false},
        {R"({"type":7,"meta":{"destination":"GraphServer","sessionId":1}})", "type is not a string", false},
        {R"({"type":"Tervan::Graph::GraphActionData","meta":{"destination":"graph","sessionId":1}})", "No such value",
         false},
        {R"({"type":"Tervan::Graph::GraphActionData","meta":{"destination":"GraphServer","sessionId":"1"}})",
         "json value is not an int", false},
        {R"({"type":"Tervan::Graph::GraphActionData","meta":{}})",
         "invalid request meta - both node and sessionId are missing"},
        {R"({"type":"Tervan::Graph::GraphActionData","id":1,"actions":[],"meta":{"sessionId":1}})",
         "invalid request meta - destination is missing"},
        {R"({"type":"Tervan::Graph::VectorData<uint8_t>","meta":{"destination":"Graph"}})",
         "invalid request meta - sessionId is missing"},
        {ActionsRequest(1, 2, {}), "session id does not exist"},
        {R"({"type":"Tervan::Graph::GraphActionData","id":1,"actions":[],"meta":{"destination":"GraphServer"}})",
         "invalid request meta - sessionId is missing"},
        {R"({"type":"Tervan::Graph::GraphActionData","id":-1,"actions":[],"meta":)" + ServerMeta(1) + "}",
         "json value is not an uint64_t"},
        {R"({"type":"Tervan::Graph::DeleteGraphData","id":1,"meta":{"destination":"GraphServer"}})",
         "invalid request meta - sessionId is missing"},
        {R"({"type":"Tervan::Graph::GraphInitRequestData","id":1,"newSessionId":2147483648,"meta":)" +
             ServerMeta(std::nullopt) + "}",
         "json value is not an int"},
        {R"({"type":"Tervan::Graph::AddBridgeRequestData","id":1,"bridgeId":1,"meta":)" + ServerMeta(std::nullopt) +
             "}",
         "json value is not an object"},
        // A push into an input the graph does not have.
        {PushRequest(1, "in", 1), "data sent to a port & index that does not exist"},
        // Only the request line: a session without an instance, a type the server does not handle.
        {PushRequest(2), std::nullopt},
        {R"({"type":"Tervan::Graph::GraphStateData","id":1,"meta":)" + ServerMeta(1) + "}", std::nullopt},
    };
    for (const Case& c : cases) {
        capture.Clear();
        client.Send(c.contents);
        client.ExpectNothingBeforeSentinel();
        const auto errors = ErrorLines(capture);
        if (c.error) {
            EXPECT_EQ(errors, std::vector<std::string>{"error processing message from client: " + *c.error})
                << c.contents;
        } else {
            EXPECT_TRUE(errors.empty()) << c.contents;
        }
        // The request line comes first, once the meta and the type could be read; the sentinel has its own.
        EXPECT_EQ(capture.LinesStartingWith("Remote Request, Type: ").size(), c.printed ? 2u : 1u) << c.contents;
    }
    // The session is unharmed.
    EXPECT_EQ(TypeOf(Parse(client.Exchange(ActionsRequest(3, 1, {})))), "Tervan::Graph::GraphStateData");
}

// ---- Data through a graph ----

TEST(GraphServerTest, PushedRecordLeavesThePassThroughGraphWithMeta) {
    Watchdog watchdog;
    ServerFixture fixture;
    Client client(fixture.Port());
    client.CreatePassThroughSession(3);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.Exchange(PushRequest(3)), PushedOutput(3));
    }
}

// ---- Publications ----

TEST(GraphServerTest, PublicationsAreThrottledAndEverySnapshotTakenIsSentInOrder) {
    Watchdog watchdog;
    ServerFixture fixture;
    GraphServerInternals& server = *fixture.mServer;
    Client client(fixture.Port());
    EXPECT_EQ(server.LastSentSequence(4), std::nullopt);
    ASSERT_EQ(client.Exchange(InitRequest(1, 4)), Client::InitResponse(1, 4));
    EXPECT_EQ(server.LastSentSequence(4), 0);

    // Every list changes the graph; the changes of one list come within far less than 100 ms.
    uint64_t replies = 0;
    const auto begin = Clock::now();
    for (uint64_t id = 1; Clock::now() - begin < 1s; ++id) {
        const auto action = id % 2 == 1 ? AddNodeAction(1, kDisaggregator) : RemoveNodeAction(1);
        const std::string reply = client.Exchange(ActionsRequest(id + 10, 4, {action}));
        ASSERT_EQ(TypeOf(Parse(reply)), "Tervan::Graph::GraphStateData") << reply;
        ++replies;
    }
    const auto window = Clock::now() - begin;
    // The last change's publication comes at most 100 ms later; wait until the numbers stand still.
    std::optional<int32_t> last;
    do {
        last = server.LastSentSequence(4);
        client.NextNonPublication(400ms);
    } while (server.LastSentSequence(4) != last);

    // Every snapshot taken was sent, in order: replies and publications together.
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(static_cast<uint64_t>(*last) + 1, replies + client.mPublications.size());
    // About one publication per 100 ms at most (plus the trailing one).
    const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(window).count() / 100;
    EXPECT_GE(client.mPublications.size(), 1u);
    EXPECT_LE(client.mPublications.size(), static_cast<size_t>(windows + 2));
    for (const auto& publication : client.mPublications) {
        EXPECT_NE(publication.mText.find(R"("id":1,"graphState")"), std::string::npos) << publication.mText;
        EXPECT_NE(publication.mText.find(R"("meta":{"destination":"GraphServer","sessionId":4})"), std::string::npos);
    }
}

TEST(GraphServerTest, DeleteEndsTheSessionAndAReusedIdStartsAfresh) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    ServerFixture fixture;
    GraphServerInternals& server = *fixture.mServer;
    Client client(fixture.Port());
    client.CreatePassThroughSession(6);
    // Some snapshots beyond the first.
    for (uint64_t id = 10; id < 13; ++id) {
        client.Exchange(ActionsRequest(id, 6, {}));
    }
    ASSERT_GE(server.LastSentSequence(6).value_or(0), 3);

    EXPECT_EQ(client.Exchange(DeleteRequest(20, 6)), Client::GraphDeleted(20, 6));
    client.Send(PushRequest(6));
    client.Send(ActionsRequest(21, 6, {}));
    client.ExpectNothingBeforeSentinel();
    EXPECT_EQ(ErrorLines(capture),
              std::vector<std::string>{"error processing message from client: session id does not exist"});
    // Deleting it again is still answered.
    EXPECT_EQ(client.Exchange(DeleteRequest(22, 6)), Client::GraphDeleted(22, 6));

    // A fresh instance numbers its snapshots from 0 again, and they are sent.
    ASSERT_EQ(client.Exchange(InitRequest(23, 6)), Client::InitResponse(23, 6));
    EXPECT_EQ(server.LastSentSequence(6), 0);
    const std::string reply = client.Exchange(ActionsRequest(24, 6, {}));
    EXPECT_NE(reply.find(R"("requestId":24)"), std::string::npos) << reply;
    EXPECT_EQ(NodeIds(reply), std::vector<std::string>{});
    EXPECT_EQ(server.LastSentSequence(6), 0);
}

// ---- Bridges ----

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mClient.CreatePassThroughSession(1);
        mClient.CreatePassThroughSession(2);
    }

    static std::string AddResponse(uint64_t id) {
        return R"({"type":"Tervan::Graph::AddBridgeResponseData","id":)" + std::to_string(id) +
               R"(,"meta":{"destination":"GraphServer"}})";
    }
    static std::string RemoveResponse(uint64_t id) {
        return R"({"type":"Tervan::Graph::RemoveBridgeResponseData","id":)" + std::to_string(id) +
               R"(,"meta":{"destination":"GraphServer"}})";
    }

    // Pushes into each session's input and returns the node outputs, in order.
    std::vector<std::string> PushIntoEach(const std::vector<int32_t>& sessions) {
        for (const int32_t session : sessions) {
            mClient.Send(PushRequest(session));
        }
        return OutputsUntilSentinel();
    }

    // The node outputs that arrive before the reply to a sentinel request.
    std::vector<std::string> OutputsUntilSentinel() {
        mClient.Send(DeleteRequest(777, 999999));
        std::vector<std::string> outputs;
        for (;;) {
            const std::string message = mClient.NextNonPublication();
            if (message.empty() || message == Client::GraphDeleted(777, 999999)) {
                return outputs;
            }
            outputs.push_back(message);
        }
    }

    Watchdog mWatchdog;
    LockedStdoutCapture mCapture;
    ServerFixture mFixture;
    Client mClient{mFixture.Port()};
};

TEST_F(BridgeTest, BridgeCarriesOneSessionsOutputIntoAnothersInputUntilRemoved) {
    EXPECT_EQ(mClient.Exchange(AddBridgeRequest(30, 5, {.from = 1, .to = 2})), AddResponse(30));
    // Session 1's output now feeds session 2, whose own input waits meanwhile.
    EXPECT_EQ(PushIntoEach({1, 2, 1}), (std::vector<std::string>{PushedOutput(2), PushedOutput(2)}));

    // The id stays taken and the bridge keeps working.
    mClient.Send(AddBridgeRequest(31, 5, {.from = 2, .to = 1}));
    EXPECT_EQ(PushIntoEach({1}), std::vector<std::string>{PushedOutput(2)});
    EXPECT_EQ(ErrorLines(mCapture),
              std::vector<std::string>{"error processing message from client: bridge ID already in use"});

    // Removed: session 2 at once delivers what its clients pushed while bridged, then both are as before.
    mClient.Send(RemoveBridgeRequest(32, 5));
    EXPECT_EQ(OutputsUntilSentinel(), (std::vector<std::string>{PushedOutput(2), RemoveResponse(32)}));
    EXPECT_EQ(PushIntoEach({1, 2}), (std::vector<std::string>{PushedOutput(1), PushedOutput(2)}));

    // Once removed, the id is free again; a bridge may join a session to itself, whose own input then waits.
    EXPECT_EQ(mClient.Exchange(AddBridgeRequest(33, 5, {.from = 1, .to = 1})), AddResponse(33));
    EXPECT_EQ(PushIntoEach({1}), std::vector<std::string>{});
    mClient.Send(RemoveBridgeRequest(34, 5));
    EXPECT_EQ(OutputsUntilSentinel(), (std::vector<std::string>{PushedOutput(1), RemoveResponse(34)}));
}

TEST_F(BridgeTest, RefusedBridgesLeaveBothGraphsAsTheyWere) {
    ASSERT_EQ(mClient.Exchange(AddBridgeRequest(40, 1, {.from = 1, .to = 2})), AddResponse(40));
    struct Case {
        uint64_t bridgeId;
        BridgeEnds ends;
        std::string error;
    };
    const std::vector<Case> cases = {
        {2, {.from = 1, .to = 3}, "bridge session does not exist"},
        {2, {.from = 3, .to = 2}, "bridge session does not exist"},
        {2, {.from = 2, .fromPort = "in", .to = 1}, "bridge port does not exist"},
        {2, {.from = 2, .fromIndex = 1, .to = 1}, "bridge port does not exist"},
        {2, {.from = 2, .fromIndex = -1, .to = 1}, "bridge port does not exist"},
        {2, {.from = 2, .to = 1, .toPort = "out"}, "bridge port does not exist"},
        {2, {.from = 2, .to = 1, .toIndex = -2147483647 - 1}, "bridge port does not exist"},
        // Ports a live bridge holds.
        {2, {.from = 1, .to = 1}, "bridge port already in use"},
        {2, {.from = 2, .to = 2}, "bridge port already in use"},
    };
    for (const Case& c : cases) {
        mCapture.Clear();
        mClient.Send(AddBridgeRequest(41, c.bridgeId, c.ends));
        mClient.ExpectNothingBeforeSentinel();
        EXPECT_EQ(ErrorLines(mCapture), std::vector<std::string>{"error processing message from client: " + c.error})
            << c.ends.from << " " << c.ends.fromPort << " " << c.ends.to << " " << c.ends.toPort;
    }
    // The bridge works as before, and session 2's own input still waits.
    EXPECT_EQ(PushIntoEach({1, 2}), std::vector<std::string>{PushedOutput(2)});

    mCapture.Clear();
    mClient.Send(RemoveBridgeRequest(42, 9));
    mClient.ExpectNothingBeforeSentinel();
    EXPECT_EQ(ErrorLines(mCapture),
              std::vector<std::string>{"error processing message from client: bridge ID does not exist"});
}

TEST_F(BridgeTest, ANodeThatCannotStartInARunningGraphLeavesItsBridgesWhole) {
    // Session 3's graph runs, then gains a node that cannot start (a creator without pipes). A change of the graph's
    // ports restarts only the nodes that were executing, so bridges to and from it are added and removed whole, its
    // graph executes on and the new node stays as it was.
    mClient.CreatePassThroughSession(3, StartablePassThroughActions());
    const auto states = [&](uint64_t requestId) {
        const rapidjson::Document reply = TestSupport::Parse(mClient.Exchange(ActionsRequest(requestId, 3, {})));
        return std::vector<std::string>{reply["graphState"]["executionState"].GetString(),
                                        reply["graphState"]["graph"]["nodes"]["1"]["executionState"].GetString(),
                                        reply["graphState"]["graph"]["nodes"]["2"]["executionState"].GetString()};
    };
    uint64_t bridge = 8;
    // Session 3 as the source and as the target.
    for (const BridgeEnds& ends : {BridgeEnds{.from = 3, .to = 1}, BridgeEnds{.from = 1, .to = 3}}) {
        SCOPED_TRACE(std::to_string(ends.from) + " -> " + std::to_string(ends.to));
        const std::string started = mClient.Exchange(ActionsRequest(
            50, 3,
            {R"({"type":"Tervan::Graph::GraphActions::Start"})", AddNodeAction(2, "Tervan::Graph::AnalogCreatorNode")}));
        ASSERT_EQ(TypeOf(TestSupport::Parse(started)), "Tervan::Graph::GraphStateData") << started;
        // The disaggregator's start reaches the graph state a moment after the Start.
        const std::vector<std::string> before = {"Executing", "Executing", "Invalid"};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (states(51) != before && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(states(51), before);
        mCapture.Clear();
        EXPECT_EQ(mClient.Exchange(AddBridgeRequest(52, bridge, ends)), AddResponse(52));
        EXPECT_EQ(PushIntoEach({ends.from}), std::vector<std::string>{PushedOutput(ends.to)});
        EXPECT_EQ(states(53), before);
        EXPECT_EQ(mClient.Exchange(RemoveBridgeRequest(54, bridge)), RemoveResponse(54));
        EXPECT_EQ(PushIntoEach({1, 3}), (std::vector<std::string>{PushedOutput(1), PushedOutput(3)}));
        EXPECT_EQ(states(55), before);
        EXPECT_EQ(ErrorLines(mCapture), std::vector<std::string>{});
        EXPECT_EQ(mCapture.LinesStartingWith("Node "), std::vector<std::string>{});
        const std::string removed = mClient.Exchange(ActionsRequest(56, 3, {RemoveNodeAction(2)}));
        ASSERT_EQ(TypeOf(TestSupport::Parse(removed)), "Tervan::Graph::GraphStateData") << removed;
        ++bridge;
    }
}

TEST_F(BridgeTest, DeletingOneSideGivesTheOtherItsOwnConnectionBack) {
    mClient.CreatePassThroughSession(3);
    mClient.CreatePassThroughSession(4);
    // 1 -> 2, and 3 -> 4.
    ASSERT_EQ(mClient.Exchange(AddBridgeRequest(60, 1, {.from = 1, .to = 2})), AddResponse(60));
    ASSERT_EQ(mClient.Exchange(AddBridgeRequest(61, 2, {.from = 3, .to = 4})), AddResponse(61));
    mClient.Send(PushRequest(4)); // waits in session 4's own input

    // The target of one bridge and the source of the other end. Session 4's input takes its own input back at once,
    // beginning with what waited there; session 1's output goes to the clients again.
    mClient.Send(DeleteRequest(62, 2));
    mClient.Send(DeleteRequest(63, 3));
    EXPECT_EQ(OutputsUntilSentinel(),
              (std::vector<std::string>{Client::GraphDeleted(62, 2), PushedOutput(4), Client::GraphDeleted(63, 3)}));
    EXPECT_EQ(PushIntoEach({1, 4}), (std::vector<std::string>{PushedOutput(1), PushedOutput(4)}));

    // The ids stay taken and cannot be removed, also once a session of the same id exists again.
    mClient.CreatePassThroughSession(2);
    mCapture.Clear();
    mClient.Send(RemoveBridgeRequest(64, 1));
    mClient.Send(AddBridgeRequest(65, 2, {.from = 1, .to = 2}));
    mClient.ExpectNothingBeforeSentinel();
    EXPECT_EQ(ErrorLines(mCapture),
              (std::vector<std::string>{"error processing message from client: bridge session does not exist",
                                        "error processing message from client: bridge ID already in use"}));
    // The new session's ports are free for a new bridge.
    EXPECT_EQ(mClient.Exchange(AddBridgeRequest(66, 3, {.from = 1, .to = 2})), AddResponse(66));
    EXPECT_EQ(PushIntoEach({1}), std::vector<std::string>{PushedOutput(2)});
}

// ---- Clients and connections ----

TEST(GraphServerTest, EveryClientReceivesEveryMessage) {
    Watchdog watchdog;
    ServerFixture fixture;
    Client first(fixture.Port());
    Client second(fixture.Port());
    first.CreatePassThroughSession(1);
    EXPECT_EQ(second.NextNonPublication(), Client::InitResponse(1, 1));
    EXPECT_EQ(TypeOf(Parse(second.NextNonPublication())), "Tervan::Graph::GraphStateData");

    second.Send(PushRequest(1));
    EXPECT_EQ(second.NextNonPublication(), PushedOutput(1));
    EXPECT_EQ(first.NextNonPublication(), PushedOutput(1));
}

TEST(GraphServerTest, TextThatIsNotValidUtf8IsRefusedAndHarmsNoSessionAndNoClient) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    ServerFixture fixture;
    Client first(fixture.Port());
    Client second(fixture.Port());
    first.CreatePassThroughSession(1);
    second.Skip(2);

    const auto addNode = [](const std::string& name) {
        return Envelope(ActionsRequest(3, 1, {R"({"type":"Tervan::Graph::GraphActions::AddNode","id":2,"name":")" +
                                              name + R"(","nodeType":")" + kDisaggregator + R"("})"}));
    };
    const struct {
        const char* mName;
        std::string mMessage;
        bool mBinary;
        const char* mError;
    } cases[] = {
        // Valid JSON text, all ASCII, whose string would not be valid UTF-8 once read.
        {"escaped lone low surrogate", addNode(R"(\udc00)"), false, "message holds a string that is not valid UTF-8"},
        {"escaped lone high surrogate", addNode(R"(x\ud800)"), false, "message holds a string that is not valid UTF-8"},
        {"binary frame with a malformed byte", addNode("\xFF"), true, "message is not valid UTF-8"},
        {"binary frame with an encoded surrogate", addNode("\xED\xB0\x80"), true, "message is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        capture.Clear();
        if (c.mBinary) {
            first.mSocket.SendBinary(c.mMessage);
        } else {
            first.mSocket.SendText(c.mMessage);
        }
        first.ExpectNothingBeforeSentinel();
        second.Skip(1);
        EXPECT_EQ(ErrorLines(capture), std::vector<std::string>{std::string("error processing message from client: ") +
                                                               c.mError});
    }
    // Nothing was applied, both clients are still connected, and the session serves on; a binary frame of valid
    // text is served as well.
    first.mSocket.SendBinary(Envelope(ActionsRequest(4, 1, {})));
    for (Client* client : {&first, &second}) {
        const std::string reply = client->NextNonPublication();
        EXPECT_EQ(NodeIds(reply), std::vector<std::string>{"1"}) << reply;
    }
    EXPECT_EQ(fixture.Closes(), 0);
}

TEST(GraphServerTest, ClientTextOnTheOutputIsEscapedAndCutShort) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    ServerFixture fixture;
    Client client(fixture.Port());
    client.CreatePassThroughSession(1);
    capture.Clear();
    // Line ends as JSON escapes: the type read holds real ones.
    client.Send(R"({"type":"x\nlistening on ws://127.0.0.1:1/tervan\nerror processing message from client: forged",)"
                R"("meta":{"destination":"GraphServer"}})");
    client.Send(R"({"type":")" + std::string(1 << 20, 't') + R"(","meta":{"destination":"GraphServer"}})");
    client.Send(PushRequest(1, "in\\r\\nNo such pipe"));
    client.ExpectNothingBeforeSentinel();

    EXPECT_TRUE(capture.LinesStartingWith("listening on ").empty());
    EXPECT_EQ(ErrorLines(capture),
              std::vector<std::string>{"error processing message from client: data sent to a port & index that does "
                                       "not exist"});
    const auto requests = capture.LinesStartingWith("Remote Request, Type: ");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "Remote Request, Type: x\\nlistening on ws://127.0.0.1:1/tervan\\nerror processing "
                           "message from client: forged, destination: 1, session id: n/a");
    EXPECT_EQ(requests[1], "Remote Request, Type: " + std::string(256, 't') +
                               "... (1048576 bytes), destination: 1, session id: n/a");
    const auto pushed = capture.LinesStartingWith("Request of type ");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_TRUE(pushed[0].starts_with("Request of type Tervan::Graph::VectorData<uint8_t> for pipe "
                                      "in\\r\\nNo such pipe 0 [ "))
        << pushed[0];
    for (const std::string& line : capture.LinesStartingWith("No such pipe")) {
        EXPECT_TRUE(line.starts_with("No such pipe [ ")) << line;
    }
}

TEST(GraphServerTest, CloseFrameEndsEverySessionAndCallsTheHostOnce) {
    Watchdog watchdog;
    LockedStdoutCapture capture;
    ServerFixture fixture;
    auto first = std::make_unique<Client>(fixture.Port());
    Client second(fixture.Port());
    first->CreatePassThroughSession(1);
    second.Skip(2);
    second.CreatePassThroughSession(2);

    ASSERT_TRUE(first->mSocket.Close(1000));
    ASSERT_TRUE(fixture.WaitForCloses(1));
    first.reset();
    capture.Clear();
    // Neither session exists any more: pushes go nowhere and action lists are refused.
    second.Send(PushRequest(2));
    second.Send(ActionsRequest(3, 1, {}));
    second.Send(ActionsRequest(4, 2, {}));
    second.ExpectNothingBeforeSentinel();
    EXPECT_EQ(ErrorLines(capture),
              (std::vector<std::string>{"error processing message from client: session id does not exist",
                                        "error processing message from client: session id does not exist"}));
    EXPECT_EQ(fixture.Closes(), 1);
    // The ids are free again.
    second.CreatePassThroughSession(1);
}

TEST(GraphServerTest, CutConnectionEndsNoSession) {
    Watchdog watchdog;
    ServerFixture fixture;
    auto first = std::make_unique<Client>(fixture.Port());
    Client second(fixture.Port());
    first->CreatePassThroughSession(1);
    first->mSocket.Cut();
    first.reset();

    // The second client saw the replies to the first; the session serves it on.
    second.Skip(2);
    EXPECT_EQ(second.Exchange(PushRequest(1)), PushedOutput(1));
    EXPECT_EQ(fixture.Closes(), 0);
}

TEST(GraphServerTest, DestroyingTheServerWithAClientConnectedEndsItsConnection) {
    Watchdog watchdog;
    ServerFixture fixture;
    Client client(fixture.Port());
    client.CreatePassThroughSession(1);
    // Keep the session changing while the server goes.
    client.Send(ActionsRequest(5, 1, {AddNodeAction(7, kDisaggregator)}));
    fixture.mServer.reset();
    EXPECT_TRUE(client.mSocket.WaitUntilEnded(kPatience));
    EXPECT_EQ(fixture.Closes(), 0);
}

TEST(GraphServerTest, ServerWithoutAHostFunctionSurvivesAClose) {
    Watchdog watchdog;
    Tervan::GraphServer server(0);
    {
        Client client(server.ServerPort());
        client.CreatePassThroughSession(1);
        ASSERT_TRUE(client.mSocket.Close(1000));
    }
    Client client(server.ServerPort());
    client.CreatePassThroughSession(1);
}

// ---- The built library ----

// The library's entry points, looked up by their plain names.
class LibraryTest : public ::testing::Test {
protected:
    using Create = Tervan::GraphServer* (*)(int*);
    using Destroy = void (*)(Tervan::GraphServer*);

    void SetUp() override {
        // Never unloaded: the library keeps its type ids for the life of the process.
        mLibrary = dlopen(VELOCORE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(mLibrary, nullptr) << dlerror();
        mCreate = reinterpret_cast<Create>(dlsym(mLibrary, "CreateGraphServer"));
        mDestroy = reinterpret_cast<Destroy>(dlsym(mLibrary, "DestroyGraphServer"));
        ASSERT_NE(mCreate, nullptr);
        ASSERT_NE(mDestroy, nullptr);
    }
    void* mLibrary = nullptr;
    Create mCreate = nullptr;
    Destroy mDestroy = nullptr;
};

TEST_F(LibraryTest, CreateWritesTheChosenPortBackAndServes) {
    Watchdog watchdog;
    mDestroy(nullptr);
    int port = 0;
    Tervan::GraphServer* server = mCreate(&port);
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);
    {
        Client client(static_cast<unsigned short>(port));
        client.CreatePassThroughSession(1);
        EXPECT_EQ(client.Exchange(PushRequest(1)), PushedOutput(1));
        mDestroy(server);
        EXPECT_TRUE(client.mSocket.WaitUntilEnded(kPatience));
    }

    // A port given is kept as it is; while it is taken, a second server fails after about a second.
    int samePort = port;
    server = mCreate(&samePort);
    EXPECT_EQ(samePort, port);
    int taken = port;
    const auto begin = Clock::now();
    try {
        mCreate(&taken);
        ADD_FAILURE() << "a second server started on a taken port";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "web socket server failed to start after 1 second.");
    }
    EXPECT_GE(Clock::now() - begin, 900ms);
    EXPECT_EQ(taken, port);
    {
        Client client(static_cast<unsigned short>(port));
        client.CreatePassThroughSession(1);
    }
    mDestroy(server);
}

} // namespace
