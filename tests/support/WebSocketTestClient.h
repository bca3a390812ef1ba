#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace TestSupport {

// A WebSocket client for tests of the server's endpoint, on Boost.Beast over TCP (to 127.0.0.1 unless told
// otherwise). Not thread-safe: one
// thread uses a client; several clients may live in several threads at once.
//
// Every wait has a time-out, so a server that does not answer fails a test instead of hanging it. A message that
// Receive gave up waiting for is not lost: the read stays pending and the next Receive completes it.
class WebSocketTestClient {
public:
    struct Options {
        std::string mAddress = "127.0.0.1"; // IPv4 or IPv6 address of the server
        std::string mPath = "/tervan";      // request target, query string included
        std::optional<std::string> mOrigin; // the Origin header, none when empty
        std::size_t mMaxMessageBytes = std::size_t{512} << 20;
        std::chrono::milliseconds mHandshakeTimeout{5000};
    };

    // The outcome of a handshake attempt.
    struct HandshakeResult {
        bool mUpgraded = false;
        unsigned mStatus = 0; // the HTTP status of the server's answer, 0 when there was none
        std::string mError;   // why the handshake failed, empty when it did not
    };

    enum class ReceiveStatus { Message, TimedOut, Ended };

    struct Received {
        ReceiveStatus mStatus = ReceiveStatus::TimedOut;
        std::string mText; // the message, when mStatus is Message
    };

    // Connects and performs the handshake; throws std::runtime_error with the reason when it fails.
    explicit WebSocketTestClient(unsigned short port);
    WebSocketTestClient(unsigned short port, Options options);
    ~WebSocketTestClient();

    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    // Tries a handshake and ends the connection at once; for checking which handshakes the server accepts.
    static HandshakeResult TryHandshake(unsigned short port, const Options& options);

    // Sends `request` as is over a fresh TCP connection and returns what the server answered until it ended the
    // connection or `timeout` passed.
    static std::string RawExchange(unsigned short port, std::string_view request, std::chrono::milliseconds timeout);

    // Sends one text message (a single frame); throws std::runtime_error when the connection is gone.
    void SendText(std::string_view text);
    // Sends one binary message (a single frame), as SendText.
    void SendBinary(std::string_view bytes);

    // The next message, or TimedOut, or Ended once the connection is over (closed by the server or failed).
    Received Receive(std::chrono::milliseconds timeout);
    // The next message; fails the test (and returns "") on a time-out or an ended connection.
    std::string ReceiveText(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Reads and discards messages until the server ends the connection; false when it does not within `timeout`.
    bool WaitUntilEnded(std::chrono::milliseconds timeout);

    // Sends a close frame with `status` (0: a close frame without a status) and waits up to `timeout` for the server's
    // answer; messages still arriving are discarded. True when the closing handshake completed.
    bool Close(std::uint16_t status, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Ends the TCP connection at once, without a close frame (SO_LINGER 0: the server sees a reset).
    void Cut();

private:
    void Send(std::string_view text, bool asText);

    struct Internals;
    std::unique_ptr<Internals> mInternals;
};

} // namespace TestSupport
