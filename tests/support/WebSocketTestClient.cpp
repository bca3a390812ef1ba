/*
 * Gives tests a blocking WebSocket client built on asynchronous operations: each call starts its
 * operation and runs the io_context on the calling thread until a flag set by the handler, or a
 * timeout, ends the wait. Nothing moves between calls. A read that timed out stays outstanding,
 * may complete while a later Send runs the context, and is picked up by the next Receive. Once
 * mEnded is set, Receive and Close return at once.
 */
#include "support/WebSocketTestClient.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <stdexcept>
#include <utility>

namespace TestSupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Runs `context` until `done()` holds or the time is up; returns done().
template <typename Predicate>
bool RunUntil(asio::io_context& context, Predicate done, std::chrono::milliseconds timeout) {
    // A context that ran out of work stays stopped until restart, and would run nothing in this
    // call.
    const auto deadline = Clock::now() + timeout;
    context.restart();
    while (!done()) {
        const auto now = Clock::now();
        // Zero means the time ran out or no work is left; done() then gives the final answer. With
        // a timeout of 0 no handler runs at all.
        if (now >= deadline || context.run_one_for(deadline - now) == 0) {
            return done();
        }
    }
    return true;
}

} // namespace

struct WebSocketTestClient::Internals {
    // Declared before the stream that is built on it, so it is destroyed after it.
    asio::io_context mContext;
    websocket::stream<beast::tcp_stream> mStream{mContext};
    beast::flat_buffer mBuffer;
    bool mReadPending = false; // a read was started and its result not yet taken by Receive
    // Set by the read's handler in whichever call happens to run the context, not just in Receive.
    bool mReadDone = false;
    beast::error_code mReadError;
    bool mEnded = false;

    // Connects and performs the handshake; the result tells how it went.
    HandshakeResult Handshake(unsigned short port, const Options& options) {
        HandshakeResult result;
        const tcp::endpoint endpoint(asio::ip::make_address(options.mAddress), port);
        auto& lowest = beast::get_lowest_layer(mStream);
        // The stream gets the same time limit that RunUntil applies from outside. After a timeout
        // the handlers may still refer to this frame, so both callers drop these internals without
        // running the context again.
        lowest.expires_after(options.mHandshakeTimeout);
        bool done = false;
        beast::error_code error;
        lowest.async_connect(endpoint, [&](beast::error_code e) {
            error = e;
            done = true;
        });
        if (!RunUntil(
                mContext, [&] { return done; }, options.mHandshakeTimeout)) {
            result.mError = "connect timed out";
            return result;
        }
        if (error) {
            result.mError = "connect: " + error.message();
            return result;
        }
        // Has to be set before the handshake, whose request it alters; without an origin the
        // header is left out.
        mStream.set_option(
            websocket::stream_base::decorator([origin = options.mOrigin](websocket::request_type& request) {
                if (origin) {
                    request.set(http::field::origin, *origin);
                }
            }));
        // A larger message fails the read, which Receive reports as Ended.
        mStream.read_message_max(options.mMaxMessageBytes);
        // Sends each message as a single frame.
        mStream.auto_fragment(false);
        websocket::response_type response;
        done = false;
        const std::string host = options.mAddress + ":" + std::to_string(port);
        mStream.async_handshake(response, host, options.mPath, [&](beast::error_code e) {
            error = e;
            done = true;
        });
        const bool finished = RunUntil(
            mContext, [&] { return done; }, options.mHandshakeTimeout);
        // Taken before the error check, so a refused upgrade, a 403 for instance, still reports
        // its HTTP status while mUpgraded stays false.
        result.mStatus = response.result_int();
        if (!finished) {
            result.mError = "handshake timed out";
            return result;
        }
        if (error) {
            result.mError = "handshake: " + error.message();
            return result;
        }
        // The handshake's deadline would otherwise also apply to later reads and writes.
        lowest.expires_never();
        mStream.text(true);
        result.mUpgraded = true;
        return result;
    }

    // Ends the TCP connection without a close frame; `reset` makes it a reset rather than an orderly end.
    void EndConnection(bool reset) {
        auto& socket = beast::get_lowest_layer(mStream).socket();
        beast::error_code ignored;
        if (reset) {
            // Lingering for zero seconds makes the close below drop unsent data and send a reset.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket.close(ignored);
        mEnded = true;
    }
};

WebSocketTestClient::WebSocketTestClient(unsigned short port) : WebSocketTestClient(port, Options()) {}

WebSocketTestClient::WebSocketTestClient(unsigned short port, Options options)
    : mInternals(std::make_unique<Internals>()) {
    const HandshakeResult result = mInternals->Handshake(port, options);
    if (!result.mUpgraded) {
        throw std::runtime_error("WebSocketTestClient: " + result.mError);
    }
}

WebSocketTestClient::~WebSocketTestClient() {
    if (!mInternals->mEnded) {
        mInternals->EndConnection(false);
    }
}

// Reports a refusal in the result, where the constructor throws. The connection is dropped even
// after a successful upgrade.
WebSocketTestClient::HandshakeResult WebSocketTestClient::TryHandshake(unsigned short port, const Options& options) {
    Internals client;
    HandshakeResult result = client.Handshake(port, options);
    client.EndConnection(false);
    return result;
}

// Sends the bytes as they are over plain TCP to the IPv4 loopback address. Connecting and writing
// block and throw on failure; `timeout` bounds only the reading. If the server keeps the
// connection open, the call lasts the whole timeout and returns what came in.
std::string WebSocketTestClient::RawExchange(unsigned short port,
                                             std::string_view request,
                                             std::chrono::milliseconds timeout) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(socket, asio::buffer(request.data(), request.size()));
    std::string answer;
    char chunk[4096];
    bool ended = false;
    // Each completed read starts the next one through this function, which is why it is a named
    // std::function: a lambda cannot refer to itself.
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code error, std::size_t size) {
            answer.append(chunk, size);
            if (error) {
                ended = true;
            } else {
                readMore();
            }
        });
    };
    readMore();
    RunUntil(
        context, [&] { return ended; }, timeout);
    return answer;
}

void WebSocketTestClient::SendText(std::string_view text) {
    Send(text, true);
}

void WebSocketTestClient::SendBinary(std::string_view bytes) {
    Send(bytes, false);
}

void WebSocketTestClient::Send(std::string_view text, bool asText) {
    auto& internals = *mInternals;
    internals.mStream.text(asText);
    bool done = false;
    beast::error_code error;
    // May run beside an outstanding read, as the stream allows one read and one write at a time.
    // The caller's bytes are not copied first and must stay valid until this returns.
    internals.mStream.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
        error = e;
        done = true;
    });
    if (!RunUntil(
            internals.mContext, [&] { return done; }, kWriteTimeout)) {
        // The write's handler refers to this frame: end the connection so that nothing runs it any more.
        internals.EndConnection(true);
        throw std::runtime_error("WebSocketTestClient: write timed out");
    }
    if (error) {
        throw std::runtime_error("WebSocketTestClient: write: " + error.message());
    }
}

WebSocketTestClient::Received WebSocketTestClient::Receive(std::chrono::milliseconds timeout) {
    auto& internals = *mInternals;
    if (internals.mEnded) {
        return {ReceiveStatus::Ended, {}};
    }
    // Only one read may be outstanding, so a call after a timeout goes on waiting for the earlier
    // read.
    if (!internals.mReadPending) {
        internals.mReadPending = true;
        internals.mReadDone = false;
        internals.mStream.async_read(internals.mBuffer, [&internals](beast::error_code error, std::size_t) {
            internals.mReadError = error;
            internals.mReadDone = true;
        });
    }
    if (!RunUntil(
            internals.mContext, [&] { return internals.mReadDone; }, timeout)) {
        return {ReceiveStatus::TimedOut, {}};
    }
    internals.mReadPending = false;
    if (internals.mReadError) {
        internals.mEnded = true;
        return {ReceiveStatus::Ended, {}};
    }
    Received received{ReceiveStatus::Message, beast::buffers_to_string(internals.mBuffer.cdata())};
    // The next read appends to the buffer; without this its text would begin with the message just
    // returned.
    internals.mBuffer.consume(internals.mBuffer.size());
    return received;
}

std::string WebSocketTestClient::ReceiveText(std::chrono::milliseconds timeout) {
    Received received = Receive(timeout);
    if (received.mStatus != ReceiveStatus::Message) {
        // A non-fatal failure: the test goes on with an empty string. An empty message returns the
        // same string without a failure.
        ADD_FAILURE() << (received.mStatus == ReceiveStatus::TimedOut ? "no message in time" : "connection ended");
        return {};
    }
    return std::move(received.mText);
}

bool WebSocketTestClient::WaitUntilEnded(std::chrono::milliseconds timeout) {
    // One deadline covers all messages, which are discarded: with 1000 ms and a message after 300
    // ms, the next wait gets 700 ms.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // With no whole millisecond left nothing more is read, but an end seen earlier still
            // counts.
            return mInternals->mEnded;
        }
        switch (Receive(left).mStatus) {
            case ReceiveStatus::Ended:
                return true;
            case ReceiveStatus::TimedOut:
                return false;
            case ReceiveStatus::Message:
                // Leaves the switch only; the loop goes on with the time that remains.
                break;
        }
    }
}

bool WebSocketTestClient::Close(std::uint16_t status, std::chrono::milliseconds timeout) {
    auto& internals = *mInternals;
    if (internals.mEnded) {
        return false;
    }
    websocket::close_reason reason;
    reason.code = status;
    bool done = false;
    beast::error_code error;
    internals.mStream.async_close(reason, [&](beast::error_code e) {
        error = e;
        done = true;
    });
    // A pending read takes the server's answer and ends with it; the close waits for that.
    const bool finished = RunUntil(
        internals.mContext, [&] { return done && (!internals.mReadPending || internals.mReadDone); }, timeout);
    internals.mReadPending = false;
    if (!finished) {
        internals.EndConnection(true);
        return false;
    }
    // Set whatever the close's result, so a message the pending read took in meanwhile is not
    // handed out later.
    internals.mEnded = true;
    // True only when the closing handshake finished in time and without an error.
    return !error;
}

void WebSocketTestClient::Cut() {
    // A second call, or one after the connection has ended, does nothing.
    if (!mInternals->mEnded) {
        mInternals->EndConnection(true);
    }
}

} // namespace TestSupport
