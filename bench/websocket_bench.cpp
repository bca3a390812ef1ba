// Messages that the endpoint's Send pushes to 1 and 4 local WebSocket clients, each client reading on its own thread.
// An iteration sends a batch and waits until every client has received all of it; items are Send calls, bytes are
// the bytes delivered to all clients together. Baseline in the same run: a bare Beast echo of a message of the same
// size between one server thread and one client (items are round trips, bytes the message bytes one way).
#include "graph_server/RemoteClient.h"

#include "support/BeastEcho.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kBatch = 64;
constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
// The envelope and the member around the payload: {"type":"response","contents":{"payload":"..."}}
constexpr std::size_t kEnvelopeBytes = 45;

// Keeps the endpoint's connection lines out of the report while it lives.
class QuietStdout {
public:
    QuietStdout() : mPrevious(std::cout.rdbuf(mSink.rdbuf())) {}
    // The diagnostic writer's thread must be done with the sink before it goes.
    ~QuietStdout() {
        Tervan::DiagnosticLineWriter::Drain();
        std::cout.rdbuf(mPrevious);
    }

private:
    std::ostringstream mSink;
    std::streambuf* mPrevious;
};

// A client that reads on its own thread and counts whole messages into a shared counter.
class CountingClient {
public:
    CountingClient(unsigned short port, std::atomic<std::uint64_t>& received) : mReceived(received) {
        mStream.read_message_max(kMaxMessage);
        VelocoreBench::ConnectLoopback(mStream, port, "/tervan");
        mThread = std::thread([this] {
            beast::flat_buffer buffer;
            beast::error_code error;
            while (!error) {
                mStream.read(buffer, error);
                buffer.consume(buffer.size());
                if (!error) {
                    mReceived.fetch_add(1);
                    mReceived.notify_all();
                }
            }
        });
    }

    // The endpoint has shut the connection down by then.
    ~CountingClient() { mThread.join(); }

private:
    asio::io_context mContext;
    websocket::stream<tcp::socket> mStream{mContext};
    std::atomic<std::uint64_t>& mReceived;
    std::thread mThread;
};

void WaitUntil(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    for (auto seen = counter.load(); seen < target; seen = counter.load()) {
        counter.wait(seen);
    }
}

void BM_SendToClients(benchmark::State& state) {
    const auto clientCount = static_cast<int>(state.range(0));
    const auto messageBytes = static_cast<std::size_t>(state.range(1));
    QuietStdout quiet;
    std::atomic<int> opened{0};
    std::atomic<std::uint64_t> received{0};
    auto endpoint =
        std::make_unique<Tervan::RemoteClient>([](rapidjson::Document) {}, [&opened] { ++opened; }, [] {}, 0);
    std::vector<std::unique_ptr<CountingClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<CountingClient>(endpoint->Port(), received));
    }
    while (opened.load() < clientCount) {
        std::this_thread::yield();
    }

    const std::string payload(messageBytes - kEnvelopeBytes, 'p');
    rapidjson::Document message(rapidjson::kObjectType);
    message.AddMember("payload", rapidjson::StringRef(payload.data(), payload.size()), message.GetAllocator());

    std::uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            endpoint->Send(message);
        }
        expected += static_cast<std::uint64_t>(kBatch) * clientCount;
        WaitUntil(received, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * clientCount * static_cast<std::int64_t>(messageBytes));
    endpoint->Stop();
    clients.clear();
}
BENCHMARK(BM_SendToClients)
    ->ArgNames({"clients", "bytes"})
    ->Args({1, 1024})
    ->Args({4, 1024})
    ->Args({1, 64 * 1024})
    ->Args({4, 64 * 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareBeastEcho(benchmark::State& state) {
    const auto messageBytes = static_cast<std::size_t>(state.range(0));
    VelocoreBench::EchoServer server({.mReadMessageMax = kMaxMessage, .mAutoFragment = false});
    asio::io_context context;
    websocket::stream<tcp::socket> client(context);
    client.read_message_max(kMaxMessage);
    VelocoreBench::ConnectLoopback(client, server.Port(), "/");
    client.text(true);
    const std::string message(messageBytes, 'p');
    beast::flat_buffer buffer;
    for (auto _ : state) {
        client.write(asio::buffer(message));
        client.read(buffer);
        buffer.consume(buffer.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(messageBytes));
    client.close(websocket::close_code::normal);
}
BENCHMARK(BM_BareBeastEcho)->ArgName("bytes")->Arg(1024)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
