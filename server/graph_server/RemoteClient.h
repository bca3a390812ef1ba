#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace Tervan {

namespace Detail {
class RemoteClientInternals;
} // namespace Detail

// The server's WebSocket endpoint: plain TCP on 127.0.0.1, endpoint path "/tervan" or "/tervan/" (any query string is
// ignored), one server thread that runs the event loop and every handler.
//
// Incoming, a message must be the JSON text {"type":"request","contents":{...}}; the contents go, as a document of
// their own, to `onMessage` on the server thread, in the order the connection received them. A message that fails
// the envelope checks, or whose handler throws, is dropped with the line
// "error processing message from client: <message>" on standard output; the connection stays open.
//
// Outgoing, `Send` wraps a message as {"type":"response","contents":...} and queues it, as one text frame, on every
// open connection.
//
// Handshakes are refused for other paths and for a browser page of a non-loopback http or https origin; a handshake
// must complete within 5 seconds, an open connection has no idle time-out. An incoming message larger than
// kMaxIncomingMessageBytes ends its connection; a connection whose outgoing messages (those behind the one being
// written, counted from the moment Send hands them towards the server thread) come to more than kMaxQueuedBytes is
// closed, unless that backlog is a single message. Neither of these ends runs `onClose`: only a close frame from the
// client does.
//
// Every text is valid UTF-8 both ways: a text frame that is not is refused by the WebSocket protocol itself (the
// connection fails with status 1007); a binary frame is taken as text only when it is valid UTF-8, and a message
// holding a string that is not (a "\u" escape of a lone surrogate) is refused with its error line; Send never sends
// invalid UTF-8.
class RemoteClient {
public:
    static constexpr std::size_t kMaxIncomingMessageBytes = std::size_t{64} << 20;
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{256} << 20;
    // How long Stop waits for the server thread before it writes the line that says what holds the thread.
    static constexpr std::chrono::seconds kStopReportAfter{5};

    // Starts the server thread on `port` (0: the system chooses) and returns once it runs the event loop. When it
    // does not run within 1 second (the port is taken, for instance; the thread prints why), the thread is stopped
    // and joined, and the constructor throws std::runtime_error "web socket server failed to start after 1 second.".
    // A port outside 0..65535 throws gsl::narrowing_error before anything starts.
    //
    // `onOpen` runs after a connection has opened, `onClose` after a client has closed its connection with a close
    // frame; both may be empty and both run on the server thread, which Stop and the destructor join: none of the
    // three functions may stop or destroy this object.
    RemoteClient(std::function<void(rapidjson::Document)> onMessage,
                 std::function<void()> onOpen,
                 std::function<void()> onClose,
                 int port);
    // Stop().
    ~RemoteClient();

    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    // The port the listening socket is bound to; never 0.
    unsigned short Port() const;

    // Sends `message` to every open connection. Any thread may call it, with any lock held: it serialises the message
    // once and queues the text for the server thread without waiting for it; on the server thread itself (a reply in
    // a request's handling) the text is queued on the connections at once. Messages sent by one thread reach each
    // connection in that order. Does nothing after Stop. Sends nothing and throws std::runtime_error "json value
    // cannot be written" when the message holds a number that JSON cannot express, and "json value is not valid
    // UTF-8" when it holds a string that is not valid UTF-8.
    void Send(const rapidjson::Document& message);
    // As Send, for a message already written as compact JSON text: a whole object, valid UTF-8, taken as it is.
    void SendText(std::string_view message);

    // Closes the listening socket, shuts every connection down (no close handshake, and no onClose from here on),
    // stops the event loop and joins the server thread. Later calls do nothing. Must not be called on the server
    // thread. The server thread does all of that between two handlers: a handler that does not return holds the stop,
    // with the listening socket still bound (connections wait in its backlog, unanswered). Once the stop has waited
    // kStopReportAfter, the line "The server did not stop within 5 s: its thread is still in ..." says what the thread
    // handles (see ServerThreadActivity), and the stop goes on waiting.
    void Stop();

private:
    std::unique_ptr<Detail::RemoteClientInternals> mInternals;
};

} // namespace Tervan
