// A bare Boost.Beast WebSocket echo over loopback: the baseline the server benchmarks are measured against.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

namespace VelocoreBench {

// Connects `stream` to the loopback `port` without Nagle's delay and opens the WebSocket on `target`.
inline void ConnectLoopback(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream,
                            unsigned short port,
                            const char* target) {
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    stream.handshake("127.0.0.1", target);
}

// Stream settings of the echo side; unset ones keep Beast's defaults.
struct EchoOptions {
    std::optional<std::size_t> mReadMessageMax;
    std::optional<bool> mAutoFragment;
};

// An echo server on one thread, for one connection; it ends when the client closes.
class EchoServer {
public:
    explicit EchoServer(EchoOptions options = {}) : mAcceptor(mContext, {boost::asio::ip::address_v4::loopback(), 0}) {
        mThread = std::thread([this, options] {
            namespace websocket = boost::beast::websocket;
            using tcp = boost::asio::ip::tcp;
            tcp::socket socket(mContext);
            mAcceptor.accept(socket);
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> stream(std::move(socket));
            if (options.mReadMessageMax) {
                stream.read_message_max(*options.mReadMessageMax);
            }
            if (options.mAutoFragment) {
                stream.auto_fragment(*options.mAutoFragment);
            }
            stream.accept();
            boost::beast::flat_buffer buffer;
            boost::beast::error_code error;
            while (!error) {
                stream.read(buffer, error);
                if (!error) {
                    stream.text(stream.got_text());
                    stream.write(buffer.data(), error);
                    buffer.consume(buffer.size());
                }
            }
        });
    }
    ~EchoServer() { mThread.join(); }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    unsigned short Port() const { return mAcceptor.local_endpoint().port(); }

private:
    boost::asio::io_context mContext;
    boost::asio::ip::tcp::acceptor mAcceptor;
    std::thread mThread;
};

} // namespace VelocoreBench
