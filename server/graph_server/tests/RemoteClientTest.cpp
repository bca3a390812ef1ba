/*
 * Tests a WebSocket endpoint from the outside: real clients connect over loopback, and each test
 * compares what they receive, what the endpoint's handlers were given and what it printed. A
 * request travels from a test client to the server thread, which calls the recorder's message
 * handler; messages sent by the endpoint go out to the connected clients. Handlers run on the
 * server thread, so a test must first wait in the recorder for a call and only then read the
 * results or output that precede it. Further tests cover failed starts, a blocked stop and,
 * without any network, the byte accounting of the outgoing queue.
 */
#include "graph_server/RemoteClient.h"
#include "graph_server/detail/OutgoingMessageQueue.h"
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "support/Watchdog.h"
#include "support/WebSocketTestClient.h"
#include "tervan_base/diagnostics/ServerThreadActivity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gsl/gsl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::RemoteClient;
using TestSupport::StdoutCapture;
using TestSupport::Watchdog;
using TestSupport::WebSocketTestClient;
using ReceiveStatus = WebSocketTestClient::ReceiveStatus;

// How long a test waits for something that should happen at once.
constexpr auto kPatience = 20s;

#if defined(__SANITIZE_THREAD__)
// A constant rather than conditional compilation of whole tests: the memory-heavy tests still
// compile under the thread sanitizer and skip themselves at run time.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// The contents are pasted in as they are, without escaping or checking. Tests rely on this to send
// contents that are not an object or that hold malformed bytes.
std::string Request(const std::string& contents) {
    return R"({"type":"request","contents":)" + contents + "}";
}

// Received texts are compared with this byte for byte, so the member order (type, then contents)
// and the absence of spaces are part of what is tested.
std::string Response(const std::string& contents) {
    return R"({"type":"response","contents":)" + contents + "}";
}

// What reached the endpoint's three functions. The server thread prints its lines before it calls them, so a test that
// has waited here for a call may read the lines printed before it.
class Recorder {
public:
    // Contents whose "fail" member is a string make the request handler throw that text; contents with a "hold"
    // member keep the server thread in the handler until Release; with echo on, the handler sends every request's
    // contents back to every client.
    std::function<void(rapidjson::Document)> OnMessage() {
        // The function holds a plain pointer to this recorder, so the recorder must outlive the
        // endpoint that calls it.
        return [this](rapidjson::Document contents) {
            // The throw comes before anything is recorded, so a failing request never shows up in
            // Requests and does not count in WaitForRequests.
            if (contents.IsObject() && contents.HasMember("fail") && contents["fail"].IsString()) {
                throw std::runtime_error(contents["fail"].GetString());
            }
            if (contents.IsObject() && contents.HasMember("hold")) {
                // The wait gives up the mutex, so the test thread can still look at the recorder
                // and call Release while the server thread is stuck here. It has no time limit: a
                // test that never releases blocks the server thread for good.
                std::unique_lock lock(mMutex);
                mHeld = true;
                mChanged.notify_all();
                mChanged.wait(lock, [&] { return mReleased; });
            }
            // Runs without the mutex held and before the request is recorded. Once WaitForRequests
            // has seen a request, its echo has therefore already been handed to Send.
            if (mEcho != nullptr) {
                mEcho->Send(contents);
            }
            // Recording is the last step, so a waiting test wakes only when everything else the
            // handler does for this request is done.
            Change([&] { mRequests.push_back(TestSupport::Compact(contents)); });
        };
    }
    std::function<void()> OnOpen() {
        return [this] { Change([&] { ++mOpens; }); };
    }
    std::function<void()> OnClose() {
        return [this] { Change([&] { ++mCloses; }); };
    }

    void EchoThrough(RemoteClient* endpoint) { mEcho = endpoint; }

    // Neither mHeld nor mReleased is ever set back. One recorder can hold the server thread once;
    // after Release, a later "hold" request passes straight through.
    bool WaitUntilHeld() {
        return WaitFor([&] { return mHeld; });
    }
    void Release() {
        Change([&] { mReleased = true; });
    }

    // The count is the total since the recorder was made, not the number of new requests.
    // Comparing with >= matters because more requests may have arrived before the waiting thread
    // gets to look.
    bool WaitForRequests(std::size_t count) {
        return WaitFor([&] { return mRequests.size() >= count; });
    }
    bool WaitForOpens(int count) {
        return WaitFor([&] { return mOpens >= count; });
    }
    bool WaitForCloses(int count) {
        return WaitFor([&] { return mCloses >= count; });
    }

    // Returns a copy made under the lock, so the caller can walk through it while the server
    // thread goes on appending.
    std::vector<std::string> Requests() {
        std::lock_guard lock(mMutex);
        return mRequests;
    }
    int Opens() {
        std::lock_guard lock(mMutex);
        return mOpens;
    }
    int Closes() {
        std::lock_guard lock(mMutex);
        return mCloses;
    }

private:
    // Changes the state under the mutex, so that a waiter cannot miss it between testing its
    // predicate and going to sleep. Notifying after the unlock spares the woken threads from
    // blocking on the mutex at once; all waiters share one condition variable, hence notify_all.
    template <typename Function>
    void Change(Function change) {
        {
            std::lock_guard lock(mMutex);
            change();
        }
        mChanged.notify_all();
    }

    // The predicate runs with the mutex held and so must not call the public getters, which would
    // lock it again. The result is false if the predicate still fails after kPatience, which turns
    // a lost event into a failed check instead of a hang.
    template <typename Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kPatience, predicate);
    }

    RemoteClient* mEcho = nullptr; // set before any request arrives
    std::mutex mMutex;             // guards the members below; taken alone
    std::condition_variable mChanged;
    std::vector<std::string> mRequests; // compact contents, in order of arrival
    int mOpens = 0;
    int mCloses = 0;
    bool mHeld = false;     // a "hold" request keeps the server thread
    bool mReleased = false; // and may let it go
};

// An endpoint on a port of the system's choice, with its standard output captured from before it starts until after
// it has ended.
class RemoteClientTest : public testing::Test {
protected:
    void SetUp() override {
        // The endpoint is made here, when the capture and the recorder already exist, so its first
        // lines are captured and its handlers have a live recorder to report to.
        mEndpoint = std::make_unique<RemoteClient>(mRecorder.OnMessage(), mRecorder.OnOpen(), mRecorder.OnClose(), 0);
    }

    unsigned short Port() const { return mEndpoint->Port(); }

    // A connected client that the endpoint has taken into its connection set.
    std::unique_ptr<WebSocketTestClient> Connect() {
        // The count is read before connecting, so an open handler that runs very early is not
        // missed: with 2 opens so far, the wait is for the third. This holds only while one thread
        // at a time connects clients.
        const int opens = mRecorder.Opens();
        auto client = std::make_unique<WebSocketTestClient>(Port());
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(mRecorder.WaitForOpens(opens + 1));
        return client;
    }

    // Only after waiting in the recorder for something printed before (or after Stop).
    std::string Output() const { return mOutput.Text(); }

    // The order of these members matters. They are destroyed in reverse, so the endpoint goes
    // first, while the recorder its handlers point to and the capture of its output are still
    // there.
    StdoutCapture mOutput;
    Recorder mRecorder;
    std::unique_ptr<RemoteClient> mEndpoint;
};

// Text after the last newline is dropped, so a line that is only partly printed is not returned:
// "a\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The identities printed in the "Opened connection" lines of `output`, in order.
std::vector<std::string> OpenedIdentities(const std::string& output) {
    static constexpr std::string_view kOpened = "Server: Opened connection 0x";
    std::vector<std::string> identities;
    for (const auto& line : Lines(output)) {
        // The minimum keeps substr from throwing std::out_of_range on a line shorter than the
        // prefix. The prefix itself is only checked below, so for other lines these digits mean
        // nothing.
        const std::string_view digits = std::string_view(line).substr(std::min(line.size(), kOpened.size()));
        if (line.starts_with(kOpened) && !digits.empty() &&
            digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            // Stepping back by 2 keeps the "0x", so that the identity reads the same as in the
            // line printed when the connection closes.
            identities.push_back(line.substr(kOpened.size() - 2));
        }
    }
    return identities;
}

std::vector<std::string> ClosedLines(const std::string& output) {
    std::vector<std::string> closed;
    for (const auto& line : Lines(output)) {
        if (line.starts_with("Server: Closed connection ")) {
            closed.push_back(line);
        }
    }
    return closed;
}

// An IPv4 address of this machine that is not a loopback address, if there is one.
std::optional<std::string> NonLoopbackAddress() {
    // The list belongs to the caller once getifaddrs succeeds. The loop below ends through its
    // condition as soon as an address is found, instead of returning, so that freeifaddrs is
    // reached on each path after this call.
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (ifaddrs* entry = addresses; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null check must come before the family
        // is read. The cast further down is valid only for AF_INET entries.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
        found = text;
    }
    freeifaddrs(addresses);
    return found;
}

TEST_F(RemoteClientTest, ListensOnTheLoopbackAddressOfAChosenPort) {
    EXPECT_NE(Port(), 0);
    const auto other = NonLoopbackAddress();
    if (!other) {
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    }
    WebSocketTestClient::Options options;
    options.mAddress = *other;
    const auto result = WebSocketTestClient::TryHandshake(Port(), options);
    EXPECT_FALSE(result.mUpgraded);
    // Status 0 is a stronger demand than a failed upgrade: a 404 or 403 would also leave mUpgraded
    // false, but would show that something answers on the outside address.
    EXPECT_EQ(result.mStatus, 0u) << result.mError;
}

TEST_F(RemoteClientTest, UpgradesOnlyTheEndpointPathWhateverTheQuery) {
    // The query starts at the first '?' and is ignored, whatever it holds: "/tervan/?a=/b?c"
    // passes, while "/tervan/x?/tervan" fails because of the path before it. One trailing slash is
    // allowed, two are not, and case counts.
    const struct {
        const char* mPath;
        bool mUpgraded;
    } cases[] = {
        {"/tervan", true},      {"/tervan/", true},   {"/tervan?session=1", true}, {"/tervan/?a=/b?c", true},
        {"/tervan//", false},   {"/tervanx", false},  {"/Tervan", false},          {"/", false},
        {"/api/tervan", false}, {"/tervan/x", false}, {"/tervan#x", false},        {"/tervan/x?/tervan", false},
    };
    for (const auto& c : cases) {
        WebSocketTestClient::Options options;
        options.mPath = c.mPath;
        const auto result = WebSocketTestClient::TryHandshake(Port(), options);
        EXPECT_EQ(result.mUpgraded, c.mUpgraded) << c.mPath << " " << result.mError;
        EXPECT_EQ(result.mStatus, c.mUpgraded ? 101u : 404u) << c.mPath;
    }
    // A plain request for the endpoint path is not upgraded either.
    const std::string answer =
        WebSocketTestClient::RawExchange(Port(), "GET /tervan HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    // Four rows of the table upgrade, so four opens are expected. A refused path or the plain GET
    // reaching the open handler would raise the number.
    EXPECT_EQ(mRecorder.Opens(),
              std::count_if(std::begin(cases), std::end(cases), [](auto& c) { return c.mUpgraded; }));
}

TEST_F(RemoteClientTest, RefusesBrowserPagesOfOtherHosts) {
    // A missing Origin is accepted, as are the rows with schemes other than http and https. For
    // those two, the entire host must be a loopback name, compared without regard to case. The
    // refused rows carry such a name only as a prefix of another host or as the user part before
    // '@', or have a broken port or bracket.
    const struct {
        std::optional<std::string> mOrigin;
        bool mUpgraded;
    } cases[] = {
        {std::nullopt, true},
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:3000", true},
        {"HTTP://LocalHost", true},
        {"file://", true},
        {"app://velocore", true},
        {"http://example.com", false},
        {"https://localhost.example.com", false},
        {"http://127.0.0.1.example.com:80", false},
        {"http://localhost@example.com", false},
        {"http://[::1", false},
        {"http://[::2]", false},
        {"http://localhost:", false},
        {"http://localhost:80x", false},
        {"http://", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        WebSocketTestClient::Options options;
        options.mOrigin = c.mOrigin;
        const auto result = WebSocketTestClient::TryHandshake(Port(), options);
        const std::string origin = c.mOrigin.value_or("(none)");
        EXPECT_EQ(result.mUpgraded, c.mUpgraded) << origin << " " << result.mError;
        // A refused origin is answered with 403, which keeps it apart from the 404 for a wrong
        // path.
        EXPECT_EQ(result.mStatus, c.mUpgraded ? 101u : 403u) << origin;
    }
}

TEST_F(RemoteClientTest, EnvelopeFailuresArePrintedAndTheConnectionGoesOn) {
    // Text that does not parse and an envelope without contents share one message. The contents
    // are judged before the type: "{}" lacks both and reports the contents. The type must match
    // exactly, so a capital letter or a trailing space makes it invalid.
    const struct {
        std::string mText;
        const char* mMessage;
    } cases[] = {
        {"[]", "json missing contents"},
        {"not json", "json missing contents"},
        {"", "json missing contents"},
        {"{}", "json missing contents"},
        {R"({"type":"request","contents":{}} x)", "json missing contents"},
        {R"({"type":"request","contents":5})", "contents is not an object"},
        {R"({"type":"request","contents":[]})", "contents is not an object"},
        {R"({"contents":{}})", "json missing type"},
        {R"({"type":1,"contents":{}})", "type is not a string"},
        {R"({"type":"Request","contents":{}})", "invalid type"},
        {R"({"type":"request ","contents":{}})", "invalid type"},
        {Request(R"({"fail":"no such session"})"), "no such session"},
    };
    auto client = Connect();
    std::size_t handled = 0;
    for (const auto& c : cases) {
        // Remembering how long the output was lets each case look only at what it added itself.
        const std::size_t before = Output().size();
        client->SendText(c.mText);
        // A valid request follows each bad one as a marker. One connection's messages are handled
        // in order, so once the marker is recorded, the error line of the bad message has been
        // printed. It also shows that the connection survived.
        client->SendText(Request(R"({"seq":)" + std::to_string(handled) + "}"));
        ASSERT_TRUE(mRecorder.WaitForRequests(++handled)) << c.mText;
        EXPECT_EQ(Output().substr(before), std::string("error processing message from client: ") + c.mMessage + "\n")
            << c.mText;
    }
    const auto requests = mRecorder.Requests();
    // One marker per case and nothing else: the bad messages, including the one whose handler
    // throws, must not be recorded.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i], R"({"seq":)" + std::to_string(i) + "}");
    }
    // Failures are not answered.
    EXPECT_EQ(client->Receive(100ms).mStatus, ReceiveStatus::TimedOut);
}

TEST_F(RemoteClientTest, MessagesThatAreNotValidUtf8AreRefusedAndTheConnectionGoesOn) {
    // Malformed raw bytes travel in binary frames here, since in a text frame they would already
    // break the protocol. Escaped surrogates are plain ASCII on the wire, so they pass as text
    // frames and only turn out to be invalid when the JSON string is decoded.
    const struct {
        const char* mName;
        std::string mMessage;
        bool mBinary;
        const char* mError; // none: handled
    } cases[] = {
        {"binary frame of valid text", Request(R"({"a":"\u00e9\ud83d\ude00"})"), true, nullptr},
        {"binary frame with a malformed byte", Request("{\"a\":\"\xFF\"}"), true, "message is not valid UTF-8"},
        {"binary frame with a cut sequence", Request("{\"a\":\"\xE2\x82\"}"), true, "message is not valid UTF-8"},
        {"escaped lone low surrogate", Request(R"({"a":"\udc00"})"), false,
         "message holds a string that is not valid UTF-8"},
        {"escaped lone high surrogate in a name", Request(R"({"\ud800":1})"), false,
         "message holds a string that is not valid UTF-8"},
        {"escaped surrogate in the envelope", R"({"type":"request","contents":{},"x":"\udfff"})", false,
         "message holds a string that is not valid UTF-8"},
    };
    auto client = Connect();
    std::size_t handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const std::size_t before = Output().size();
        if (c.mBinary) {
            client->SendBinary(c.mMessage);
        } else {
            client->SendText(c.mMessage);
        }
        client->SendText(Request(R"({"seq":)" + std::to_string(handled) + "}"));
        // A valid case is recorded itself and so is its marker, which makes two; a refused case
        // leaves only the marker.
        handled += c.mError == nullptr ? 2 : 1;
        ASSERT_TRUE(mRecorder.WaitForRequests(handled));
        EXPECT_EQ(Output().substr(before),
                  c.mError == nullptr ? "" : std::string("error processing message from client: ") + c.mError + "\n");
    }
    EXPECT_EQ(mRecorder.Requests().front(), "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\"}");

    // A text frame that is not valid UTF-8 breaks the WebSocket protocol itself: that connection fails (status
    // 1007), without the close handler, and the others go on.
    auto other = Connect();
    client->SendText("{\"type\":\"request\",\"contents\":{\"a\":\"\xFF\"}}");
    EXPECT_TRUE(client->WaitUntilEnded(kPatience));
    other->SendText(Request(R"({"after":1})"));
    ASSERT_TRUE(mRecorder.WaitForRequests(handled + 1));
    EXPECT_EQ(mRecorder.Requests().back(), R"({"after":1})");
    EXPECT_EQ(mRecorder.Closes(), 0);
}

TEST_F(RemoteClientTest, NestingBeyondTheLimitIsRefusedBeforeAnyCopy) {
    // The envelope and the contents are two levels; the arrays inside make up the rest.
    const auto nested = [](int arrays) {
        return Request(R"({"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
    };
    auto client = Connect();
    client->SendText(nested(62));
    ASSERT_TRUE(mRecorder.WaitForRequests(1));
    EXPECT_EQ(mRecorder.Requests()[0], R"({"a":)" + std::string(62, '[') + std::string(62, ']') + "}");

    const std::size_t before = Output().size();
    client->SendText(nested(63));
    // Code that recursed once per level could run out of stack at this depth. The same ordinary
    // error line is expected as for one level too many.
    client->SendText(Request(R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}"));
    client->SendText(Request("{}"));
    ASSERT_TRUE(mRecorder.WaitForRequests(2));
    EXPECT_EQ(Output().substr(before),
              "error processing message from client: json missing contents\n"
              "error processing message from client: json missing contents\n");
    EXPECT_EQ(mRecorder.Requests()[1], "{}");
}

TEST_F(RemoteClientTest, RequestsArriveWholeAndInOrder) {
    auto client = Connect();
    constexpr int kCount = 500;
    // All requests are sent without waiting for any of them, so many can be under way at once and
    // any reordering or merging would show. The contents carry a "type" of their own, which must
    // not be mistaken for the envelope's.
    for (int i = 0; i < kCount; ++i) {
        client->SendText(Request(
            R"({"id":)" + std::to_string(i) +
            R"(,"type":"Tervan::GraphServer::GraphInit","meta":{"sessionId":3,"destination":"GraphServer"},"ignored":null})"));
    }
    ASSERT_TRUE(mRecorder.WaitForRequests(kCount));
    const auto requests = mRecorder.Requests();
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(
            requests[i],
            R"({"id":)" + std::to_string(i) +
                R"(,"type":"Tervan::GraphServer::GraphInit","meta":{"sessionId":3,"destination":"GraphServer"},"ignored":null})");
    }
    // Members of the envelope other than "type" and "contents" are ignored, wherever they stand.
    client->SendText(R"({"id":7,"contents":{"x":1},"extra":[1],"type":"request"})");
    ASSERT_TRUE(mRecorder.WaitForRequests(kCount + 1));
    EXPECT_EQ(mRecorder.Requests().back(), R"({"x":1})");
}

TEST_F(RemoteClientTest, SendReachesEveryClientInOrderAsCompactResponses) {
    auto first = Connect();
    auto second = Connect();
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        // The message is parsed from text with spaces, while the expected response has none: the
        // clients get the value written anew, not the source text.
        mEndpoint->Send(TestSupport::Parse(R"({ "seq" : )" + std::to_string(i) +
                                           R"(, "text": "a\"b\n", "list": [1, 2.5, null] })"));
    }
    for (auto* client : {first.get(), second.get()}) {
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(client->ReceiveText(),
                      Response(R"({"seq":)" + std::to_string(i) + R"(,"text":"a\"b\n","list":[1,2.5,null]})"));
        }
    }
}

TEST_F(RemoteClientTest, AReplyToOneClientReachesTheOtherToo) {
    // Must come before the first request, because the handler reads this pointer without a lock.
    mRecorder.EchoThrough(mEndpoint.get());
    auto asking = Connect();
    auto listening = Connect();
    asking->SendText(Request(R"({"id":41})"));
    EXPECT_EQ(asking->ReceiveText(), Response(R"({"id":41})"));
    EXPECT_EQ(listening->ReceiveText(), Response(R"({"id":41})"));
}

TEST_F(RemoteClientTest, SendTextWrapsAMessageWrittenBeforeAsItIs) {
    auto client = Connect();
    // The argument is the contents alone, already written as JSON; the endpoint adds the envelope
    // around it.
    mEndpoint->SendText(R"({"seq":1,"list":[1,2.5,null]})");
    EXPECT_EQ(client->ReceiveText(), Response(R"({"seq":1,"list":[1,2.5,null]})"));
}

// A reply goes out from within the request's handling at once, but never ahead of a message another thread sent
// before it and the busy server thread has not queued yet.
TEST_F(RemoteClientTest, AReplyComesAfterWhatAnotherThreadSentBeforeIt) {
    // The held handler waits without a limit, so the watchdog bounds the test in case the release
    // or a reply never comes.
    Watchdog watchdog(120s);
    mRecorder.EchoThrough(mEndpoint.get());
    auto client = Connect();
    client->SendText(Request(R"({"hold":1})"));
    ASSERT_TRUE(mRecorder.WaitUntilHeld());
    // Sent while the server thread sits in the handler, and the echo of the "hold" request is only
    // sent after the release. The order of the two sends is therefore fixed, and the order of
    // arrival can be checked against it.
    mEndpoint->Send(TestSupport::Parse(R"({"before":1})"));
    mRecorder.Release();
    EXPECT_EQ(client->ReceiveText(), Response(R"({"before":1})"));
    EXPECT_EQ(client->ReceiveText(), Response(R"({"hold":1})"));
    // With nothing on its way, the next reply follows directly.
    client->SendText(Request(R"({"id":2})"));
    EXPECT_EQ(client->ReceiveText(), Response(R"({"id":2})"));
}

TEST_F(RemoteClientTest, SendRefusesNumbersThatJsonCannotExpress) {
    auto client = Connect();
    rapidjson::Document message(rapidjson::kObjectType);
    message.AddMember("value", std::numeric_limits<double>::quiet_NaN(), message.GetAllocator());
    // The error reaches the caller of Send. Nothing of the message may go out, which the next
    // check shows: the first text the client receives is the one sent afterwards.
    EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { mEndpoint->Send(message); }), "json value cannot be written");
    mEndpoint->Send(TestSupport::Parse(R"({"after":1})"));
    EXPECT_EQ(client->ReceiveText(), Response(R"({"after":1})"));
}

TEST_F(RemoteClientTest, SendRefusesTextThatIsNotValidUtf8) {
    auto client = Connect();
    // The byte FF occurs nowhere in UTF-8. ED A0 80 has the form of a three-byte sequence but
    // encodes the surrogate U+D800, which UTF-8 forbids, so a check of the byte pattern alone
    // would let it through.
    for (const std::string& bad : {std::string("\xFF"), std::string("\xED\xA0\x80")}) {
        rapidjson::Document message(rapidjson::kObjectType);
        message.AddMember("name",
                          rapidjson::Value(bad.data(), static_cast<rapidjson::SizeType>(bad.size()), message.GetAllocator()),
                          message.GetAllocator());
        EXPECT_EQ(TestSupport::RuntimeErrorMessage([&] { mEndpoint->Send(message); }), "json value is not valid UTF-8");
    }
    mEndpoint->Send(TestSupport::Parse(R"({"after":1})"));
    EXPECT_EQ(client->ReceiveText(), Response(R"({"after":1})"));
}

TEST_F(RemoteClientTest, ACloseFrameRunsTheCloseHandlerWithItsStatus) {
    const std::uint16_t statuses[] = {1000, 0, 4001};
    int closes = 0;
    for (const std::uint16_t status : statuses) {
        auto client = Connect();
        // Connect returned only after the open handler had run, and the line is printed before
        // that call. The last identity in the output is therefore this client's, and the list is
        // not empty.
        const std::string identity = OpenedIdentities(Output()).back();
        EXPECT_TRUE(client->Close(status));
        ASSERT_TRUE(mRecorder.WaitForCloses(++closes));
        EXPECT_EQ(ClosedLines(Output()).back(),
                  "Server: Closed connection " + identity + " with status code " + std::to_string(status));
    }
    EXPECT_EQ(mRecorder.Closes(), 3);
    EXPECT_EQ(mRecorder.Opens(), 3);
}

TEST_F(RemoteClientTest, AConnectionEndedWithoutCloseFrameIsDroppedSilently) {
    auto cut = Connect();
    auto ended = Connect();
    auto staying = Connect();
    cut->Cut();
    ended.reset(); // an orderly TCP end, no close frame
    // The other connection is still served, and a send to the vanished ones disturbs nothing.
    mEndpoint->Send(TestSupport::Parse(R"({"n":1})"));
    EXPECT_EQ(staying->ReceiveText(), Response(R"({"n":1})"));
    staying->SendText(Request("{}"));
    ASSERT_TRUE(mRecorder.WaitForRequests(1));
    EXPECT_TRUE(staying->Close(1001));
    ASSERT_TRUE(mRecorder.WaitForCloses(1));
    const auto closed = ClosedLines(Output());
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].ends_with(" with status code 1001")) << closed[0];
    // Counting once more after the stop catches a close handler that runs late or during the stop
    // for one of the connections that vanished.
    mEndpoint->Stop();
    EXPECT_EQ(mRecorder.Closes(), 1);
}

TEST_F(RemoteClientTest, StopEndsEveryConnectionOnceAndLaterSendsReachNobody) {
    Watchdog watchdog(60s, "Stop");
    auto client = Connect();
    // A connection that has not sent its handshake yet.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket raw(context);
    // This connection never reaches the open handler, so Connect's way of waiting does not apply
    // to it. The stop has to end it although no WebSocket session exists yet.
    raw.connect({boost::asio::ip::address_v4::loopback(), Port()});

    mEndpoint->Stop();
    EXPECT_TRUE(client->WaitUntilEnded(kPatience));
    char byte = 0;
    boost::system::error_code error;
    // The error_code overload reports the end of the connection as a value instead of throwing.
    // The read itself has no time limit; if the socket stayed open, the watchdog would end the
    // wait.
    boost::asio::read(raw, boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error) << "the unfinished connection stays open";

    // A second stop and a send after it must both return normally, and the port can still be asked
    // for below.
    mEndpoint->Stop();
    mEndpoint->Send(TestSupport::Parse(R"({"late":true})"));
    EXPECT_EQ(mRecorder.Closes(), 0);
    EXPECT_TRUE(ClosedLines(Output()).empty());
    EXPECT_FALSE(WebSocketTestClient::TryHandshake(Port(), {}).mUpgraded);
    // Destroyed here rather than in the fixture, so that a destructor hanging after an explicit
    // stop still falls under the watchdog.
    mEndpoint.reset();
}

TEST_F(RemoteClientTest, AnIncomingMessageAboveTheCapEndsItsConnection) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "memory-heavy; nothing to learn about threads";
    }
    auto client = Connect();
    // At the cap the message is read (and fails as JSON); the connection goes on.
    client->SendText(std::string(RemoteClient::kMaxIncomingMessageBytes, 'x'));
    client->SendText(Request("{}"));
    ASSERT_TRUE(mRecorder.WaitForRequests(1));
    // The short request was handled after the long text, so the last printed line is the long
    // text's. A parse error shows that the message was read in full instead of ending the
    // connection.
    EXPECT_EQ(Lines(Output()).back(), "error processing message from client: json missing contents");

    try {
        client->SendText(std::string(RemoteClient::kMaxIncomingMessageBytes + 1, 'x'));
    } catch (const std::runtime_error&) {
        // The server may end the connection before the whole message is out.
    }
    EXPECT_TRUE(client->WaitUntilEnded(kPatience));
    // The server still serves others, and the ended connection ran no close handler.
    auto next = Connect();
    next->SendText(Request("{}"));
    ASSERT_TRUE(mRecorder.WaitForRequests(2));
    EXPECT_EQ(mRecorder.Closes(), 0);
    EXPECT_TRUE(ClosedLines(Output()).empty());
}

TEST_F(RemoteClientTest, AConnectionThatFallsTooFarBehindIsClosed) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "memory-heavy; nothing to learn about threads";
    }
    auto stalled = Connect(); // never reads
    const std::string payload(std::size_t{16} << 20, 'p');
    rapidjson::Document message(rapidjson::kObjectType);
    // StringRef makes the value point into payload without copying it. The payload must therefore
    // outlive the message and stay unchanged while the senders use it.
    message.AddMember("payload", rapidjson::StringRef(payload.data(), payload.size()), message.GetAllocator());
    // Rounding down loses less than one payload, so the total exceeds the cap by more than three
    // payloads. That leaves room for the text being written, which does not count, and for what
    // the socket buffers take in. A cap of 64 MiB, for example, would give 4 + 4 = 8 messages.
    const std::size_t messages = RemoteClient::kMaxQueuedBytes / payload.size() + 4;
    // Serialising this much takes a while under the sanitizers: several threads share the work.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            // Each thread takes every fourth index from its own number on, so together they send
            // each message once: of 8 messages, thread 1 sends numbers 1 and 5. The message is
            // shared and only read.
            for (std::size_t i = t; i < messages; i += 4) {
                mEndpoint->Send(message);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_TRUE(stalled->WaitUntilEnded(kPatience));

    auto next = Connect();
    mEndpoint->Send(TestSupport::Parse(R"({"n":2})"));
    EXPECT_EQ(next->ReceiveText(), Response(R"({"n":2})"));
    EXPECT_EQ(mRecorder.Closes(), 0);
}

TEST_F(RemoteClientTest, SendsPilingUpWhileTheServerThreadIsBusyCountTowardTheBacklog) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "memory-heavy; nothing to learn about threads";
    }
    Watchdog watchdog(120s);
    auto client = Connect(); // reads, but nothing is written while the server thread is busy
    client->SendText(Request(R"({"hold":1})"));
    ASSERT_TRUE(mRecorder.WaitUntilHeld());

    const std::string payload(std::size_t{16} << 20, 'p');
    rapidjson::Document message(rapidjson::kObjectType);
    message.AddMember("payload", rapidjson::StringRef(payload.data(), payload.size()), message.GetAllocator());
    // Beyond the cap, the texts are not even handed to the server thread any more.
    for (std::size_t i = 0; i < RemoteClient::kMaxQueuedBytes / payload.size() + 4; ++i) {
        // These calls must return although the server thread is stuck in the handler; if Send
        // waited for it, the release below would never be reached.
        mEndpoint->Send(message);
    }
    mRecorder.Release();
    EXPECT_TRUE(client->WaitUntilEnded(kPatience));

    auto next = Connect();
    mEndpoint->Send(TestSupport::Parse(R"({"n":2})"));
    EXPECT_EQ(next->ReceiveText(), Response(R"({"n":2})"));
    EXPECT_EQ(mRecorder.Closes(), 0);
}

TEST(RemoteClientStartTest, FailsAfterOneSecondWhenThePortIsTaken) {
    boost::asio::io_context context;
    // Keeps listening until the test ends, so the port stays occupied throughout the endpoint's
    // attempts to start.
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::address_v4::loopback(), 0});
    const unsigned short port = taken.local_endpoint().port();
    const auto noop = [] {};
    std::string output;
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    {
        StdoutCapture capture;
        message = TestSupport::RuntimeErrorMessage(
            [&] { RemoteClient endpoint([](rapidjson::Document) {}, noop, noop, port); });
        // Read inside the block, while the capture still exists; the checks come after it has
        // ended.
        output = capture.Text();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(message, "web socket server failed to start after 1 second.");
    // The expected text and number are built from the system's own error category, so the test
    // does not depend on how a platform words or numbers this error.
    EXPECT_EQ(output, "server start error\nerror: " + std::error_code(EADDRINUSE, std::system_category()).message() +
                          "\ncode: system:" + std::to_string(EADDRINUSE) + "\n");
    // The limit lies a little below the second that the message speaks of, as a margin for timing.
    EXPECT_GE(elapsed, 900ms);
}

// A handler that does not return holds the stop: once the stop has waited its while, one line says what the server
// thread is in, and the stop goes on waiting until the handler returns. A stop that meets no such handler says nothing.
TEST(RemoteClientStopTest, AStopHeldByAHandlerSaysWhatHoldsItAndGoesOnWaiting) {
    Watchdog watchdog(120s);
    constexpr std::string_view kHeld = "The server did not stop within ";
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "idle");
        StdoutCapture output;
        std::mutex mutex; // guards entered and released; taken alone
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        // Declared after the mutex, the condition variable and the flags, because its handler
        // refers to them: it is destroyed before they are.
        RemoteClient endpoint(
            [&](rapidjson::Document) {
                // These two objects describe what the server thread is doing for as long as they
                // live. They stay in scope during the wait below, and their texts appear word for
                // word in the line expected from the stop.
                const Tervan::ServerThreadActivity::Handling handling("the request of a test");
                const Tervan::ServerThreadActivity::PluginCall call("Hold", "the test");
                std::unique_lock lock(mutex);
                entered = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            },
            {}, {}, 0);
        WebSocketTestClient client(endpoint.Port());
        if (held) {
            client.SendText(Request("{}"));
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered; }));
        }
        std::atomic<bool> stopped{false};
        // Taken before the thread starts, so the time measured later is never shorter than the
        // time the stop has really waited.
        const auto stopping = std::chrono::steady_clock::now();
        // Stop blocks while the handler is held, so it needs a thread of its own; this thread has
        // to watch the output and then release the handler.
        std::thread stopper([&] {
            endpoint.Stop();
            stopped = true;
        });
        if (held) {
            const std::string line =
                "The server did not stop within 5 s: its thread is still in the request of a test, in the plug-in "
                "call Hold of the test; the stop goes on waiting for it";
            EXPECT_TRUE(TestSupport::WaitFor([&] { return output.Text().find(line + "\n") != std::string::npos; },
                                             watchdog, RemoteClient::kStopReportAfter + kPatience))
                << output.Text();
            EXPECT_GE(std::chrono::steady_clock::now() - stopping, RemoteClient::kStopReportAfter);
            // The flag is set only after Stop returns. Still false after the line was printed, it
            // shows that the line is a report and not the end of the waiting.
            EXPECT_FALSE(stopped.load()) << "the stop gave up on the server thread";
            {
                std::lock_guard lock(mutex);
                // Set under the mutex, so the handler cannot test the old value and then sleep
                // through the notification.
                released = true;
            }
            changed.notify_all();
        }
        stopper.join();
        int lines = 0;
        for (const std::string& line : Lines(output.Text())) {
            // Counting by the fixed start of the line catches a repeated report even if the rest
            // of it differs. The held round must have exactly one, the idle round none.
            lines += line.starts_with(kHeld) ? 1 : 0;
        }
        EXPECT_EQ(lines, held ? 1 : 0) << output.Text();
    }
}

TEST(RemoteClientStartTest, RefusesPortsOutsideTheTcpRange) {
    // The port is passed as an int and must be refused, not wrapped. Cut to 16 bits, 65536 would
    // become 0 and ask for a port of the system's choice, and 70000 would become 4464.
    for (const int port : {-1, 65536, 70000}) {
        EXPECT_THROW(RemoteClient([](rapidjson::Document) {}, {}, {}, port), gsl::narrowing_error) << port;
    }
}

TEST(OutgoingMessageQueueTest, ClosesOnlyABacklogOfSeveralTextsAboveTheLimit) {
    using Tervan::Detail::OutgoingMessageQueue;
    const auto text = [](std::size_t size) { return std::make_shared<const std::string>(size, 't'); };
    // The front text is being written and does not count, and a single text behind it is accepted
    // at any size. From the second waiting text on, the sum must not exceed 100: 50 + 50 is
    // accepted, 50 + 51 = 101 is refused, and so is 500 + 1.
    const struct {
        const char* mName;
        std::vector<std::size_t> mSizes; // handed over and queued in this order onto an empty queue, limit 100
        bool mLastAccepted;
    } cases[] = {
        {"a text being written does not count", {500}, true},
        {"a single text behind it never counts", {10, 500}, true},
        {"two texts at the limit", {500, 50, 50}, true},
        {"two texts above the limit", {5, 50, 51}, false},
        {"a small text behind a large one", {5, 500, 1}, false},
    };
    for (const auto& c : cases) {
        OutgoingMessageQueue queue(100);
        bool accepted = true;
        for (const std::size_t size : c.mSizes) {
            // A text must be reserved before it is pushed, and a refused one is not pushed. Only
            // the answer for the last size is compared.
            accepted = queue.Reserve(size);
            if (accepted) {
                queue.Push(text(size));
            }
        }
        EXPECT_EQ(accepted, c.mLastAccepted) << c.mName;
    }

    OutgoingMessageQueue queue(100);
    // The 1 is at the front and does not count, so the backlog is 60 + 40 = 100, which is exactly
    // the limit.
    for (const std::size_t size : {1, 60, 40}) {
        ASSERT_TRUE(queue.Reserve(size));
        queue.Push(text(size));
    }
    EXPECT_EQ(queue.BacklogBytes(), 100u);
    EXPECT_TRUE(queue.PopFront()); // the 60 are being written now
    EXPECT_EQ(queue.Front()->size(), 60u);
    EXPECT_EQ(queue.BacklogBytes(), 40u);
    // Accepted because the pop moved the first 60 out of the backlog: 40 + 60 is 100 again.
    ASSERT_TRUE(queue.Reserve(60));
    queue.Push(text(60));
    EXPECT_EQ(queue.BacklogBytes(), 100u);
    // PopFront tells whether another text is left to write. The queue holds 60, 40 and 60 here, so
    // two pops return true and the third, which empties it, returns false.
    EXPECT_TRUE(queue.PopFront());
    EXPECT_TRUE(queue.PopFront());
    EXPECT_EQ(queue.BacklogBytes(), 0u);
    EXPECT_FALSE(queue.PopFront());
    EXPECT_TRUE(queue.Empty());
}

TEST(OutgoingMessageQueueTest, TextsOnTheirWayToTheServerThreadCount) {
    using Tervan::Detail::OutgoingMessageQueue;
    // Nothing is queued yet, as while the server thread is busy: the texts handed over make the backlog.
    OutgoingMessageQueue queue(100);
    EXPECT_TRUE(queue.Reserve(60));
    EXPECT_TRUE(queue.Reserve(40));
    EXPECT_EQ(queue.BacklogBytes(), 100u);
    // A refused reservation must leave the count alone, since no text follows that could give the
    // bytes back.
    EXPECT_FALSE(queue.Reserve(1));
    EXPECT_EQ(queue.BacklogBytes(), 100u);

    // A text that the server thread throws away (its connection ended) stops counting.
    queue.Release(60);
    // Releasing 60 of the 100 leaves 40, and the new byte makes 41.
    EXPECT_TRUE(queue.Reserve(1));
    EXPECT_EQ(queue.BacklogBytes(), 41u);

    // Once marked as too far behind, the connection takes nothing more; only the first marker closes it.
    EXPECT_TRUE(queue.MarkOverflowed());
    EXPECT_FALSE(queue.MarkOverflowed());
    // Only 42 bytes would be waiting, far below the limit, so this refusal comes from the mark
    // alone.
    EXPECT_FALSE(queue.Reserve(1));
}

TEST(OutgoingMessageQueueTest, ClearingStopsCountingTheQueuedTexts) {
    using Tervan::Detail::OutgoingMessageQueue;
    OutgoingMessageQueue queue(100);
    for (const std::size_t size : {70, 30}) {
        ASSERT_TRUE(queue.Reserve(size));
        queue.Push(std::make_shared<const std::string>(size, 't'));
    }
    // The 70 is at the front and does not count, so 30 + 50 = 80 is within the limit.
    ASSERT_TRUE(queue.Reserve(50)); // still on its way
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    // Clearing drops the 70 and the 30 but not the 50, which is not in the queue yet. Its bytes
    // are given back by their own Release; if Clear took them off too, they would be subtracted
    // twice.
    EXPECT_EQ(queue.BacklogBytes(), 50u);
    queue.Release(50);
    EXPECT_EQ(queue.BacklogBytes(), 0u);
}

// Reads from its own thread until told to stop; keeps what it received.
class ReadingClient {
public:
    explicit ReadingClient(unsigned short port) : mClient(port) {}
    ~ReadingClient() {
        // Needed when a failed ASSERT leaves the test before Join: destroying a std::thread that
        // is still joinable ends the program.
        if (mThread.joinable()) {
            mThread.join();
        }
    }

    void StartReading(std::size_t expected) {
        mThread = std::thread([this, expected] {
            // The texts are touched without a lock, because until the join only this thread uses
            // them. The loop ends at the expected number or at the first receive that brings no
            // message, so a lost message leads to a short list and not to an endless wait.
            while (mTexts.size() < expected) {
                auto received = mClient.Receive(kPatience);
                if (received.mStatus != ReceiveStatus::Message) {
                    return;
                }
                mTexts.push_back(std::move(received.mText));
            }
        });
    }
    // The texts, once the reading thread is joined.
    const std::vector<std::string>& Join() {
        // May be called once only, as joining a thread a second time throws. The join also makes
        // the texts written by the reading thread visible to the caller.
        mThread.join();
        return mTexts;
    }

private:
    WebSocketTestClient mClient;
    std::vector<std::string> mTexts;
    std::thread mThread;
};

TEST_F(RemoteClientTest, SendFromManyThreadsKeepsEachThreadsOrderOnEveryConnection) {
    Watchdog watchdog(120s, "concurrent sends");
    constexpr int kThreads = 6;
    constexpr int kPerThread = 300;
    std::vector<std::unique_ptr<ReadingClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<ReadingClient>(Port()));
        // A client that the endpoint has not taken in yet would miss the first messages, so both
        // are waited for before any sender starts.
        ASSERT_TRUE(mRecorder.WaitForOpens(i + 1));
        clients.back()->StartReading(kThreads * kPerThread);
    }
    std::latch go(kThreads);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            // Holds the senders until all of them are running, so that their sends really overlap.
            go.arrive_and_wait();
            for (int i = 0; i < kPerThread; ++i) {
                mEndpoint->Send(
                    TestSupport::Parse(R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}"));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    for (auto& client : clients) {
        const auto& texts = client->Join();
        ASSERT_EQ(texts.size(), std::size_t{kThreads * kPerThread});
        // The next number expected from each sender, started afresh for each client. Senders may
        // interleave freely, but within one thread no number may be missing, repeated or early: t0
        // i0, t1 i0, t0 i1 is fine, while i2 of a thread before its i1 fails.
        std::vector<int> next(kThreads, 0);
        for (const auto& text : texts) {
            int t = -1;
            int i = -1;
            // The result 2 says that both numbers were read, but sscanf does not report whether
            // the text after them matched. The full comparison below covers the ending.
            ASSERT_EQ(std::sscanf(text.c_str(), R"({"type":"response","contents":{"t":%d,"i":%d)", &t, &i), 2) << text;
            // Must come before t is used as an index into next.
            ASSERT_TRUE(t >= 0 && t < kThreads) << text;
            ASSERT_EQ(text, Response(R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}"));
            ASSERT_EQ(i, next[t]++) << "thread " << t;
        }
    }
}

TEST_F(RemoteClientTest, ClientsComeAndGoWhileThreadsSendAndStopEndsItAll) {
    Watchdog watchdog(120s, "churn");
    constexpr int kSenders = 4;
    std::atomic<bool> stopped{false};
    std::atomic<int> sendsAfterStop{0};
    // One more than the senders, because this thread takes part too: the first client connects
    // only when all senders are about to send.
    std::latch started(kSenders + 1);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            const auto message = TestSupport::Parse(R"({"from":)" + std::to_string(t) + R"(,"pad":")" +
                                                    std::string(std::size_t{512} * (t + 1), 'x') + R"("})");
            started.arrive_and_wait();
            // The flag is set only after Stop has returned, so these sends run before, during and
            // just after the stop. The hundred that follow are certain to come after it.
            while (!stopped.load()) {
                mEndpoint->Send(message);
            }
            for (int i = 0; i < 100; ++i) {
                mEndpoint->Send(message);
                ++sendsAfterStop;
            }
        });
    }
    started.arrive_and_wait();

    int closedWithFrame = 0;
    for (int round = 0; round < 60; ++round) {
        auto client = Connect();
        // The senders never pause, so a message must arrive soon; it shows that a client joining
        // in the middle of the traffic is served.
        EXPECT_EQ(client->Receive(kPatience).mStatus, ReceiveStatus::Message);
        client->SendText(Request(R"({"round":)" + std::to_string(round) + "}"));
        // The 60 rounds are split evenly between three ways of leaving: a close frame, a cut
        // connection and the client's destructor at the end of the round.
        switch (round % 3) {
            case 0:
                // Counted only if Close reports success, because this number is later compared
                // exactly with the close handler's calls.
                if (client->Close(1000)) {
                    ++closedWithFrame;
                }
                break;
            case 1:
                client->Cut();
                break;
            default:
                break; // the destructor ends the TCP connection
        }
    }
    auto lingering = Connect();
    // The handlers of the last close frames may still be due on the server thread. Stopping before
    // they have run could lose them and make the exact count below fail.
    ASSERT_TRUE(mRecorder.WaitForCloses(closedWithFrame));

    mEndpoint->Stop();
    stopped = true;
    for (auto& sender : senders) {
        sender.join();
    }
    // Each of the 4 senders must get through its 100 late sends, 400 in all; one that blocked or
    // threw on a stopped endpoint would not.
    EXPECT_EQ(sendsAfterStop.load(), kSenders * 100);
    EXPECT_TRUE(lingering->WaitUntilEnded(kPatience));
    // Unchanged since before the stop: neither the cut clients, nor those that just went away, nor
    // the lingering one ended by the stop may run the close handler.
    EXPECT_EQ(mRecorder.Closes(), closedWithFrame);
    EXPECT_EQ(ClosedLines(Output()).size(), static_cast<std::size_t>(closedWithFrame));
}

} // namespace
