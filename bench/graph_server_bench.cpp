// Round trips through the graph server over loopback, one client waiting for each answer: an empty action list and its
// graph state reply, and a raw byte vector pushed into a pass-through graph and its node output. Baseline in the same
// run: a bare Beast echo of the same request bytes, on its own and taken in turns with the server's round trips (the
// "AgainstEcho" benchmarks, whose "ratio" is the figure to read on a busy machine). Items are round trips, bytes the
// request bytes one way.
//
// The server's request lines go to a standard output that discards them, so that the terminal's speed is not measured.
#include "graph_server/detail/GraphServerInternals.h"

#include "support/BeastEcho.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int32_t kSession = 1;

const std::string kEmptyActionList =
    R"({"type":"request","contents":{"type":"Tervan::Graph::GraphActionData","id":42,"actions":[],)"
    R"("meta":{"destination":"GraphServer","sessionId":1}}})";
const std::string kPush = R"({"type":"request","contents":{"type":"Tervan::Graph::VectorData<uint8_t>",)"
                          R"("meta":{"destination":"Graph","sessionId":1,"portName":"in","portIndex":0}}})";
// What identifies the answers: the empty action list's graph state, and the push's record leaving the graph.
constexpr std::string_view kEmptyActionListAnswer = R"("requestId":42)";
constexpr std::string_view kPushOutput = R"("portName":"out")";

// Discards what std::cout receives while it lives; keeps no state, so any thread may write.
class DiscardedStdout : public std::streambuf {
public:
    DiscardedStdout() : mPrevious(std::cout.rdbuf(this)) {}
    // The diagnostic writer's thread must be done with this buffer before it goes.
    ~DiscardedStdout() override {
        Tervan::DiagnosticLineWriter::Drain();
        std::cout.rdbuf(mPrevious);
    }
    DiscardedStdout(const DiscardedStdout&) = delete;
    DiscardedStdout& operator=(const DiscardedStdout&) = delete;

protected:
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }

private:
    std::streambuf* mPrevious;
};

// A blocking WebSocket client.
class SyncClient {
public:
    SyncClient(unsigned short port, const char* target) {
        VelocoreBench::ConnectLoopback(mStream, port, target);
        mStream.text(true);
    }
    ~SyncClient() {
        beast::error_code ignored;
        mStream.close(websocket::close_code::normal, ignored);
    }

    void Write(const std::string& text) { mStream.write(asio::buffer(text)); }

    // The next message, kept in the client's buffer until the next read.
    std::string_view Read() {
        mBuffer.consume(mBuffer.size());
        mStream.read(mBuffer);
        const auto data = mBuffer.cdata();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    // Reads until a message that contains `text`.
    void ReadUntil(const std::string& text) {
        while (Read().find(text) == std::string_view::npos) {
        }
    }

private:
    asio::io_context mContext;
    websocket::stream<tcp::socket> mStream{mContext};
    beast::flat_buffer mBuffer;
};

// A server with one session whose graph passes its input "in" straight to its output "out"; the disaggregator node
// brings the raw byte vector's converter.
class PassThroughServer {
public:
    PassThroughServer() {
        mClient.Write(R"({"type":"request","contents":{"type":"Tervan::Graph::GraphInitRequestData","id":1,)"
                      R"("newSessionId":1,"meta":{"destination":"GraphServer"}}})");
        mClient.ReadUntil("GraphInitResponseData");
        const std::string port =
            R"({"length":1,"supportedDataTypes":["Tervan::Graph::VectorData<uint8_t>"],"attachedIndexes":[]})";
        mClient.Write(
            R"({"type":"request","contents":{"type":"Tervan::Graph::GraphActionData","id":2,"actions":[)"
            R"({"type":"Tervan::Graph::GraphActions::AddNode","id":1,"name":"d","nodeType":"Tervan::Graph::DisaggregatorNode"},)"
            R"({"type":"Tervan::Graph::GraphActions::SetPorts","inputPorts":{"in":)" +
            port + R"(},"outputPorts":{"out":)" + port +
            R"(}},{"type":"Tervan::Graph::GraphActions::AddPipe","id":1,"pipe":{"from":{"nodeId":0,"portName":"in",)"
            R"("portIndex":0},"to":{"nodeId":0,"portName":"out","portIndex":0}}}],)"
            R"("meta":{"destination":"GraphServer","sessionId":1}}})");
        mClient.ReadUntil(R"("requestId":2)");
        // The graph's changes are published at most 100 ms after the last one: let them pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mClient.Write(kEmptyActionList);
        mClient.ReadUntil(R"("requestId":42)");
    }

    SyncClient& Client() { return mClient; }

private:
    DiscardedStdout mQuiet;
    Tervan::Detail::GraphServerInternals mServer{0, {}};
    SyncClient mClient{mServer.Port(), "/tervan"};
};

void BM_EmptyActionListRoundTrip(benchmark::State& state) {
    PassThroughServer server;
    SyncClient& client = server.Client();
    for (auto _ : state) {
        client.Write(kEmptyActionList);
        if (client.Read().find(kEmptyActionListAnswer) == std::string_view::npos) {
            state.SkipWithError("the answer is not the graph state");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEmptyActionList.size()));
}
BENCHMARK(BM_EmptyActionListRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PassThroughPushRoundTrip(benchmark::State& state) {
    PassThroughServer server;
    SyncClient& client = server.Client();
    for (auto _ : state) {
        client.Write(kPush);
        if (client.Read().find(kPushOutput) == std::string_view::npos) {
            state.SkipWithError("the push did not come out of the graph");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPush.size()));
}
BENCHMARK(BM_PassThroughPushRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The server's round trip and a bare echo's of the same request bytes, taken in turns of kTurn round trips so that
// both meet the same load on a shared machine, while neither overlaps the other's trailing work. The time is the
// server's; "echo_us" is the echo's mean and "ratio" the server's time over the echo's.
void RoundTripAgainstEcho(benchmark::State& state, const std::string& request, std::string_view answer) {
    using Clock = std::chrono::steady_clock;
    constexpr int kTurn = 64;
    PassThroughServer server;
    SyncClient& client = server.Client();
    VelocoreBench::EchoServer echoServer;
    SyncClient echoClient(echoServer.Port(), "/");
    Clock::duration serverTime{};
    Clock::duration echoTime{};
    int64_t echoes = 0;
    int inTurn = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.Write(request);
        const bool answered = client.Read().find(answer) != std::string_view::npos;
        const auto served = Clock::now();
        if (!answered) {
            state.SkipWithError("the server's answer is not the expected one");
            break;
        }
        serverTime += served - start;
        state.SetIterationTime(std::chrono::duration<double>(served - start).count());
        if (++inTurn == kTurn) {
            inTurn = 0;
            const auto echoStart = Clock::now();
            for (int i = 0; i < kTurn; ++i) {
                echoClient.Write(request);
                benchmark::DoNotOptimize(echoClient.Read());
            }
            echoTime += Clock::now() - echoStart;
            echoes += kTurn;
        }
    }
    if (echoes > 0) {
        const double echoMean = std::chrono::duration<double, std::micro>(echoTime).count() / echoes;
        const double serverMean =
            std::chrono::duration<double, std::micro>(serverTime).count() / static_cast<double>(state.iterations());
        state.counters["echo_us"] = echoMean;
        state.counters["ratio"] = serverMean / echoMean;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EmptyActionListAgainstEcho(benchmark::State& state) {
    RoundTripAgainstEcho(state, kEmptyActionList, kEmptyActionListAnswer);
}
BENCHMARK(BM_EmptyActionListAgainstEcho)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PassThroughPushAgainstEcho(benchmark::State& state) {
    RoundTripAgainstEcho(state, kPush, kPushOutput);
}
BENCHMARK(BM_PassThroughPushAgainstEcho)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Arg 0: the empty action list's bytes; 1: the push's.
void BM_BareBeastEchoRoundTrip(benchmark::State& state) {
    const std::string& request = state.range(0) == 0 ? kEmptyActionList : kPush;
    VelocoreBench::EchoServer server;
    {
        SyncClient client(server.Port(), "/");
        for (auto _ : state) {
            client.Write(request);
            benchmark::DoNotOptimize(client.Read());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_BareBeastEchoRoundTrip)->ArgName("push")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
