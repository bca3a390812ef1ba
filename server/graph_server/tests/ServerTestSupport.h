#pragma once

// Requests, a client that tells replies from publications, and a server on a free port, for the suites of the graph
// server.

#include "graph_server/detail/GraphServerInternals.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/WebSocketTestClient.h"
#include "tervan_base/json/JsonHelpers.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace GraphServerTestSupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kPatience = 10s;

// ---- Requests ----

inline std::string Envelope(const std::string& contents) {
    return R"({"type":"request","contents":)" + contents + "}";
}

inline std::string ServerMeta(std::optional<int32_t> sessionId) {
    return sessionId ? R"({"destination":"GraphServer","sessionId":)" + std::to_string(*sessionId) + "}"
                     : R"({"destination":"GraphServer"})";
}

inline std::string InitRequest(uint64_t id, int32_t sessionId) {
    return R"({"type":"Tervan::Graph::GraphInitRequestData","id":)" + std::to_string(id) + R"(,"newSessionId":)" +
           std::to_string(sessionId) + R"(,"meta":)" + ServerMeta(std::nullopt) + "}";
}

inline std::string ActionsRequest(uint64_t id, int32_t sessionId, const std::vector<std::string>& actions) {
    std::string list;
    for (const std::string& action : actions) {
        list += (list.empty() ? "" : ",") + action;
    }
    return R"({"type":"Tervan::Graph::GraphActionData","id":)" + std::to_string(id) + R"(,"actions":[)" + list +
           R"(],"meta":)" + ServerMeta(sessionId) + "}";
}

inline std::string DeleteRequest(uint64_t id, int32_t sessionId) {
    return R"({"type":"Tervan::Graph::DeleteGraphData","id":)" + std::to_string(id) + R"(,"meta":)" +
           ServerMeta(sessionId) + "}";
}

struct BridgeEnds {
    int32_t from = 0;
    std::string fromPort = "out";
    int32_t fromIndex = 0;
    int32_t to = 0;
    std::string toPort = "in";
    int32_t toIndex = 0;
};

inline std::string AddBridgeRequest(uint64_t id, uint64_t bridgeId, const BridgeEnds& ends) {
    return R"({"type":"Tervan::Graph::AddBridgeRequestData","id":)" + std::to_string(id) + R"(,"bridgeId":)" +
           std::to_string(bridgeId) + R"(,"bridge":{"fromGraphId":)" + std::to_string(ends.from) +
           R"(,"fromPortName":")" + ends.fromPort + R"(","fromPortIndex":)" + std::to_string(ends.fromIndex) +
           R"(,"toGraphId":)" + std::to_string(ends.to) + R"(,"toPortName":")" + ends.toPort + R"(","toPortIndex":)" +
           std::to_string(ends.toIndex) + R"(},"meta":)" + ServerMeta(std::nullopt) + "}";
}

inline std::string RemoveBridgeRequest(uint64_t id, uint64_t bridgeId) {
    return R"({"type":"Tervan::Graph::RemoveBridgeRequestData","id":)" + std::to_string(id) + R"(,"bridgeId":)" +
           std::to_string(bridgeId) + R"(,"meta":)" + ServerMeta(std::nullopt) + "}";
}

// A raw byte vector record for an input of the session's graph; its JSON carries no bytes.
inline std::string PushRequest(int32_t sessionId, const std::string& port = "in", int32_t index = 0) {
    return R"({"type":"Tervan::Graph::VectorData<uint8_t>","meta":{"destination":"Graph","sessionId":)" +
           std::to_string(sessionId) + R"(,"portName":")" + port + R"(","portIndex":)" + std::to_string(index) + "}}";
}

// The node output of that record leaving the session's graph.
inline std::string PushedOutput(int32_t sessionId, const std::string& port = "out", int32_t index = 0) {
    return R"({"type":"Tervan::Graph::VectorData<uint8_t>","id":0,"meta":{"portName":")" + port + R"(","portIndex":)" +
           std::to_string(index) + R"(,"sessionId":)" + std::to_string(sessionId) + R"(,"destination":"Graph"}})";
}

// ---- Graph actions ----

inline std::string AddNodeAction(uint64_t id, const std::string& nodeType) {
    return R"({"type":"Tervan::Graph::GraphActions::AddNode","id":)" + std::to_string(id) + R"(,"name":"n)" +
           std::to_string(id) + R"(","nodeType":")" + nodeType + R"("})";
}

inline std::string RemoveNodeAction(uint64_t id) {
    return R"({"type":"Tervan::Graph::GraphActions::RemoveNode","id":)" + std::to_string(id) + "}";
}

inline const std::string kDisaggregator = "Tervan::Graph::DisaggregatorNode";

// One input "in" and one output "out" of raw byte vectors, joined by a pipe of the graph itself; the disaggregator
// node brings the converter of the records.
inline std::vector<std::string> PassThroughActions() {
    const std::string port =
        R"({"length":1,"supportedDataTypes":["Tervan::Graph::VectorData<uint8_t>"],"attachedIndexes":[]})";
    return {
        AddNodeAction(1, kDisaggregator),
        R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":)" + port + R"(},"outputPorts":{"out":)" +
            port + "}}",
        R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":{"from":{"nodeId":0,"portName":"in","portIndex":0},)"
        R"("to":{"nodeId":0,"portName":"out","portIndex":0}}})",
    };
}

// The pass-through graph with its disaggregator node wired to graph ports of its own ("in" 1 and "out" 1, which nothing
// feeds), so that the graph can start: a disaggregator without its input and an output is not valid.
inline std::vector<std::string> StartablePassThroughActions() {
    const std::string port =
        R"({"length":2,"supportedDataTypes":["Tervan::Graph::VectorData<uint8_t>"],"attachedIndexes":[]})";
    const auto pipe = [](int id, const std::string& from, const std::string& to) {
        return R"({"type":"Tervan::Graph::GraphActions::AddPipe","id":)" + std::to_string(id) + R"(,"pipe":{"from":)" +
               from + R"(,"to":)" + to + "}}";
    };
    return {
        AddNodeAction(1, kDisaggregator),
        R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":)" + port + R"(},"outputPorts":{"out":)" +
            port + "}}",
        pipe(1, R"({"nodeId":0,"portName":"in","portIndex":0})", R"({"nodeId":0,"portName":"out","portIndex":0})"),
        pipe(2, R"({"nodeId":0,"portName":"in","portIndex":1})", R"({"nodeId":1,"portName":"in","portIndex":0})"),
        pipe(3, R"({"nodeId":1,"portName":"digital-out","portIndex":0})",
             R"({"nodeId":0,"portName":"out","portIndex":1})"),
    };
}

// ---- Responses ----

// The contents of a response envelope; fails the test for anything else.
inline rapidjson::Document Contents(const std::string& text) {
    rapidjson::Document envelope = TestSupport::Parse(text);
    EXPECT_TRUE(envelope.IsObject() && envelope.HasMember("type") && envelope["type"] == "response") << text;
    rapidjson::Document contents;
    if (envelope.IsObject() && envelope.HasMember("contents")) {
        contents.CopyFrom(envelope["contents"], contents.GetAllocator());
    }
    return contents;
}

inline std::string TypeOf(const rapidjson::Value& contents) {
    const rapidjson::Value* type = Tervan::GetValueByPointer(contents, "/type");
    return type != nullptr && type->IsString() ? type->GetString() : "";
}

// A graph state sent after a change rather than in answer to an action list.
inline bool IsUnsolicitedState(const rapidjson::Value& contents) {
    return TypeOf(contents) == "Tervan::Graph::GraphStateData" && !contents.HasMember("requestId");
}

// A client that tells replies from the publications arriving between them.
class Client {
public:
    explicit Client(unsigned short port) : mSocket(port) {}

    void Send(const std::string& contents) { mSocket.SendText(Envelope(contents)); }

    // The next message that is not an unsolicited graph state, as compact text; "" after a time-out.
    std::string NextNonPublication(std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto received = mSocket.Receive(left);
            if (received.mStatus != TestSupport::WebSocketTestClient::ReceiveStatus::Message) {
                return "";
            }
            const rapidjson::Document contents = Contents(received.mText);
            if (IsUnsolicitedState(contents)) {
                mPublications.push_back({Clock::now(), TestSupport::Compact(contents)});
                continue;
            }
            return TestSupport::Compact(contents);
        }
        return "";
    }

    // Reads and drops `count` messages other than publications: another client's replies, for instance.
    void Skip(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            EXPECT_NE(NextNonPublication(), "");
        }
    }

    // The next message for which `matches` holds, skipping the others; "" after a time-out.
    std::string NextMatching(const std::function<bool(const rapidjson::Value&)>& matches) {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            const std::string message = NextNonPublication();
            if (message.empty() || matches(TestSupport::Parse(message))) {
                return message;
            }
        }
        return "";
    }

    // Sends `contents` and returns the next message that is not an unsolicited graph state.
    std::string Exchange(const std::string& contents) {
        Send(contents);
        return NextNonPublication();
    }

    // Sends a delete of a session no test uses, and checks that its reply is the next message other than a
    // publication: whatever was sent before it was answered by nothing.
    void ExpectNothingBeforeSentinel() {
        const uint64_t id = ++mSentinels + 900000;
        EXPECT_EQ(Exchange(DeleteRequest(id, 999999)), GraphDeleted(id, 999999));
    }

    // A session with the pass-through graph (or the graph `actions` build); the reply to its actions is checked.
    void CreatePassThroughSession(int32_t sessionId, const std::vector<std::string>& actions = PassThroughActions()) {
        ASSERT_EQ(Exchange(InitRequest(1, sessionId)), InitResponse(1, sessionId));
        const std::string reply = Exchange(ActionsRequest(2, sessionId, actions));
        ASSERT_EQ(TypeOf(TestSupport::Parse(reply)), "Tervan::Graph::GraphStateData") << reply;
    }

    static std::string InitResponse(uint64_t id, int32_t sessionId) {
        return R"({"type":"Tervan::Graph::GraphInitResponseData","id":)" + std::to_string(id) + R"(,"meta":)" +
               ServerMeta(sessionId) + "}";
    }
    static std::string GraphDeleted(uint64_t id, int32_t sessionId) {
        return R"({"type":"Tervan::Graph::GraphDeletedData","id":)" + std::to_string(id) + R"(,"meta":)" +
               ServerMeta(sessionId) + "}";
    }

    struct Publication {
        Clock::time_point mReceived;
        std::string mText;
    };
    std::vector<Publication> mPublications;
    TestSupport::WebSocketTestClient mSocket;

private:
    uint64_t mSentinels = 0;
};

// The lines of the server's refusals.
inline std::vector<std::string> ErrorLines(const TestSupport::LockedStdoutCapture& capture) {
    return capture.LinesStartingWith("error processing message from client: ");
}

// A server on a free port that counts the calls of the host's function.
class ServerFixture {
public:
    ServerFixture() : mServer(std::make_unique<Tervan::Detail::GraphServerInternals>(0, [this] { OnClosed(); })) {}

    unsigned short Port() const { return mServer->Port(); }

    int Closes() {
        std::lock_guard lock(mMutex);
        return mCloses;
    }
    bool WaitForCloses(int count) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kPatience, [&] { return mCloses >= count; });
    }

    std::unique_ptr<Tervan::Detail::GraphServerInternals> mServer;

private:
    void OnClosed() {
        {
            std::lock_guard lock(mMutex);
            ++mCloses;
        }
        mChanged.notify_all();
    }

    std::mutex mMutex; // guards mCloses; a leaf lock
    std::condition_variable mChanged;
    int mCloses = 0;
};

} // namespace GraphServerTestSupport
