// The graph server under load, each test under a watchdog: a close frame while the sessions' states are published
// continuously, deletes amid bursts of pushes and changes, and more sessions changing at once than the task pool has
// workers, while the server thread holds the instances lock for long action lists.

#include "ServerTestSupport.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace GraphServerTestSupport;
using TestSupport::LockedStdoutCapture;
using TestSupport::Watchdog;

// How long the load runs in each test.
constexpr auto kLoadTime = 1500ms;

// An action list that adds `count` nodes and removes them again: every list changes the graph many times and leaves
// it as it was, so that lists can follow each other without end.
std::string ChurnRequest(uint64_t id, int32_t sessionId, size_t count) {
    std::vector<std::string> actions;
    for (size_t node = 1; node <= count; ++node) {
        actions.push_back(AddNodeAction(100 + node, kDisaggregator));
    }
    for (size_t node = 1; node <= count; ++node) {
        actions.push_back(RemoveNodeAction(100 + node));
    }
    return ActionsRequest(id, sessionId, actions);
}

// The session id in a message's "meta", or none.
std::optional<int32_t> SessionOf(const rapidjson::Value& contents) {
    const rapidjson::Value* sessionId = Tervan::GetValueByPointer(contents, "/meta/sessionId");
    return sessionId != nullptr && sessionId->IsInt() ? std::optional<int32_t>(sessionId->GetInt()) : std::nullopt;
}

// A client on a thread of its own that keeps changing its sessions' graphs with action lists and counts the state
// publications it receives, until it is stopped. It sends one list per session and then a request that is always
// answered, and waits for that answer before the next round, so that the server never has much of its work queued;
// the lists themselves may fail (once their sessions are gone) and are not waited for.
class Churner {
public:
    Churner(unsigned short port, std::vector<int32_t> sessions, size_t nodesPerList, uint64_t firstId)
        : mClient(port), mSessions(std::move(sessions)), mNodesPerList(nodesPerList), mNextId(firstId), mThread([this] {
              Run();
          }) {}
    ~Churner() { Stop(); }

    Churner(const Churner&) = delete;
    Churner& operator=(const Churner&) = delete;

    // Ends the round under way; the server has handled all of this client's requests when it returns.
    void Stop() {
        mStop = true;
        if (mThread.joinable()) {
            mThread.join();
        }
    }

    // Waits until `done` holds for the number of rounds done and of publications received.
    bool WaitUntil(const std::function<bool(uint64_t rounds, uint64_t publications)>& done) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 60s, [&] { return done(mRounds, mPublications); });
    }

private:
    void Run() {
        while (!mStop) {
            for (const int32_t sessionId : mSessions) {
                mClient.SendText(Envelope(ChurnRequest(mNextId++, sessionId, mNodesPerList)));
            }
            const uint64_t sentinel = mNextId++;
            mClient.SendText(Envelope(DeleteRequest(sentinel, 999999)));
            if (!AwaitReply(Client::GraphDeleted(sentinel, 999999))) {
                ADD_FAILURE() << "a round was not answered in time";
                return;
            }
            Count([&] { ++mRounds; });
        }
    }

    bool AwaitReply(const std::string& expected) {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const auto received = mClient.Receive(1s);
            if (received.mStatus == TestSupport::WebSocketTestClient::ReceiveStatus::Ended) {
                return false;
            }
            if (received.mStatus != TestSupport::WebSocketTestClient::ReceiveStatus::Message) {
                continue;
            }
            const rapidjson::Document contents = Contents(received.mText);
            if (IsUnsolicitedState(contents)) {
                Count([&] { ++mPublications; });
            } else if (TestSupport::Compact(contents) == expected) {
                return true;
            }
        }
        return false;
    }

    template <typename Change>
    void Count(Change change) {
        {
            std::lock_guard lock(mMutex);
            change();
        }
        mChanged.notify_all();
    }

    TestSupport::WebSocketTestClient mClient;
    const std::vector<int32_t> mSessions;
    const size_t mNodesPerList;
    uint64_t mNextId; // the churner's thread only
    std::atomic<bool> mStop{false};
    std::mutex mMutex; // guards the counts; a leaf lock
    std::condition_variable mChanged;
    uint64_t mRounds = 0;
    uint64_t mPublications = 0;
    std::thread mThread; // last: it uses every member above
};

std::vector<int32_t> SessionRange(int32_t first, size_t count) {
    std::vector<int32_t> sessions;
    for (size_t i = 0; i < count; ++i) {
        sessions.push_back(first + static_cast<int32_t>(i));
    }
    return sessions;
}

TEST(GraphServerStressTest, CloseFrameWhileStatesArePublishedContinuously) {
    Watchdog watchdog(std::chrono::seconds(90));
    LockedStdoutCapture quiet;
    ServerFixture fixture;
    const std::vector<int32_t> sessions = SessionRange(1, 6);
    auto closing = std::make_unique<Client>(fixture.Port());
    for (const int32_t sessionId : sessions) {
        closing->CreatePassThroughSession(sessionId);
    }

    Churner churner(fixture.Port(), sessions, 4, 1);
    // Publications are flowing when the close frame comes.
    ASSERT_TRUE(churner.WaitUntil([](uint64_t, uint64_t publications) { return publications >= 10; }));
    ASSERT_TRUE(closing->mSocket.Close(1000));
    ASSERT_TRUE(fixture.WaitForCloses(1));
    closing.reset();
    // The churner's lists keep coming for sessions that are gone.
    uint64_t roundsAtClose = 0;
    churner.WaitUntil([&](uint64_t rounds, uint64_t) {
        roundsAtClose = rounds;
        return true;
    });
    ASSERT_TRUE(churner.WaitUntil([&](uint64_t rounds, uint64_t) { return rounds >= roundsAtClose + 20; }));
    churner.Stop();

    // Every session ended once; the server serves on.
    EXPECT_EQ(fixture.Closes(), 1);
    Client client(fixture.Port());
    for (const int32_t sessionId : sessions) {
        client.CreatePassThroughSession(sessionId);
    }
    EXPECT_EQ(client.Exchange(PushRequest(1)), PushedOutput(1));
}

TEST(GraphServerStressTest, DeletesAmidBurstsOfPushesAndChanges) {
    Watchdog watchdog(std::chrono::seconds(90));
    LockedStdoutCapture quiet;
    ServerFixture fixture;
    constexpr size_t kSessionsPerClient = 4;
    constexpr int kPushesPerSession = 5;

    // Each client creates, feeds, changes and deletes sessions of its own, round after round; the sessions' changes
    // are still being published when they are deleted.
    auto runClient = [&](int32_t firstSession, uint64_t& rounds, uint64_t& outputs, uint64_t& deletes) {
        Client client(fixture.Port());
        const std::vector<int32_t> sessions = SessionRange(firstSession, kSessionsPerClient);
        const std::set<int32_t> own(sessions.begin(), sessions.end());
        const auto begin = Clock::now();
        uint64_t id = 1;
        while (Clock::now() - begin < kLoadTime) {
            for (const int32_t sessionId : sessions) {
                client.Send(InitRequest(id++, sessionId));
                client.Send(ActionsRequest(id++, sessionId, PassThroughActions()));
                for (int push = 0; push < kPushesPerSession; ++push) {
                    client.Send(PushRequest(sessionId));
                }
                client.Send(ChurnRequest(id++, sessionId, 3));
                client.Send(DeleteRequest(id++, sessionId));
            }
            const std::string lastDeleted = Client::GraphDeleted(id - 1, sessions.back());
            for (;;) {
                const std::string message = client.NextNonPublication();
                ASSERT_NE(message, "") << "no reply in time";
                const rapidjson::Document contents = TestSupport::Parse(message);
                if (!own.contains(SessionOf(contents).value_or(-1))) {
                    continue;
                }
                if (TypeOf(contents) == "Tervan::Graph::VectorData<uint8_t>") {
                    ++outputs;
                } else if (TypeOf(contents) == "Tervan::Graph::GraphDeletedData") {
                    ++deletes;
                }
                if (message == lastDeleted) {
                    break;
                }
            }
            ++rounds;
        }
    };

    uint64_t rounds[2] = {};
    uint64_t outputs[2] = {};
    uint64_t deletes[2] = {};
    std::thread second([&] { runClient(100, rounds[1], outputs[1], deletes[1]); });
    runClient(200, rounds[0], outputs[0], deletes[0]);
    second.join();

    for (int client = 0; client < 2; ++client) {
        EXPECT_GE(rounds[client], 1u);
        // Every push came out of its graph before the session's delete, and every delete was answered.
        EXPECT_EQ(outputs[client], rounds[client] * kSessionsPerClient * kPushesPerSession);
        EXPECT_EQ(deletes[client], rounds[client] * kSessionsPerClient);
    }
}

TEST(GraphServerStressTest, MoreSessionsPublishingThanPoolWorkersWhileLongListsHoldTheInstances) {
    Watchdog watchdog(std::chrono::seconds(120));
    LockedStdoutCapture quiet;
    ServerFixture fixture;
    const size_t workers = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<int32_t> sessions = SessionRange(1, 2 * workers + 2);
    Client client(fixture.Port());
    for (const int32_t sessionId : sessions) {
        client.CreatePassThroughSession(sessionId, StartablePassThroughActions());
        // Started graphs: every change of their nodes' execution also reaches the graph state from the pool.
        client.Send(ActionsRequest(3, sessionId, {R"({"type":"Tervan::Graph::GraphActions::Start"})"}));
        ASSERT_NE(client.NextNonPublication(), "");
    }

    // Clients with a share of the sessions each; every list holds the instances lock for its whole length.
    constexpr size_t kChurners = 6;
    std::vector<std::unique_ptr<Churner>> churners;
    for (size_t share = 0; share < kChurners; ++share) {
        std::vector<int32_t> part;
        for (size_t i = share; i < sessions.size(); i += kChurners) {
            part.push_back(sessions[i]);
        }
        churners.push_back(std::make_unique<Churner>(fixture.Port(), part, 20, (share + 1) * 1000000000));
    }
    const auto begin = Clock::now();
    for (auto& churner : churners) {
        ASSERT_TRUE(churner->WaitUntil(
            [&](uint64_t, uint64_t publications) { return publications >= 5 && Clock::now() - begin >= kLoadTime; }));
    }
    for (auto& churner : churners) {
        churner->Stop();
    }

    // Every session still answers, and ends; the replies to the churners' lists come first.
    uint64_t id = 1000;
    for (const int32_t sessionId : sessions) {
        ++id;
        client.Send(ActionsRequest(id, sessionId, {}));
        const std::string reply = client.NextMatching([&](const rapidjson::Value& contents) {
            const rapidjson::Value* requestId = Tervan::GetValueByPointer(contents, "/requestId");
            return requestId != nullptr && requestId->IsUint64() && requestId->GetUint64() == id;
        });
        EXPECT_NE(reply, "") << "session " << sessionId;
    }
    for (const int32_t sessionId : sessions) {
        ++id;
        client.Send(DeleteRequest(id, sessionId));
        const std::string expected = Client::GraphDeleted(id, sessionId);
        EXPECT_EQ(client.NextMatching(
                      [&](const rapidjson::Value& contents) { return TestSupport::Compact(contents) == expected; }),
                  expected);
    }
}

} // namespace
