#include "graph_server/RemoteClient.h"

#include "graph_server/detail/OutgoingMessageQueue.h"
#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/diagnostics/ServerThreadActivity.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/Utilities.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gsl/gsl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Tervan::Detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kStartTimeout = std::chrono::seconds(1);
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// A read buffer grown beyond this by a large message is given back once the message is handled.
constexpr std::size_t kKeptReadBufferBytes = std::size_t{1} << 20;

void PrintLine(const std::string& line) {
    DiagnosticLineWriter::WriteLine(line);
}

std::string Identity(const void* connection) {
    std::ostringstream text;
    text << connection;
    return text.str();
}

// Whether the request target's path (the target without its query string) matches ^/tervan/?$.
bool IsEndpointTarget(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/tervan" || path == "/tervan/";
}

std::string_view ToStringView(boost::beast::string_view text) {
    return std::string_view(text.data(), text.size());
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Whether a handshake with this Origin header may open a connection. Browsers send the origin of the page that opens
// a WebSocket; only pages served from this machine may drive the server. Clients that are not web pages send no
// Origin, or one of a scheme of their own. "null" is what a browser sends for a sandboxed or opaque page, which could
// be anyone's.
bool IsAllowedOrigin(std::string_view origin) {
    const std::string lower = AsciiLower(origin);
    if (lower == "null") {
        return false;
    }
    std::string_view rest(lower);
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return true;
    }
    // host[:port], the host possibly a bracketed IPv6 literal; nothing else may follow.
    std::string_view host;
    std::string_view after;
    if (rest.starts_with('[')) {
        const auto end = rest.find(']');
        if (end == std::string_view::npos) {
            return false;
        }
        host = rest.substr(0, end + 1);
        after = rest.substr(end + 1);
    } else {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (!after.empty()) {
        const std::string_view port = after.substr(1);
        if (after[0] != ':' || port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

class StoppableSocketServer;

// One accepted TCP connection: first the HTTP handshake, then, once upgraded, the WebSocket messages both ways.
// Everything here runs on the server thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, StoppableSocketServer& server);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start();
    // Counts the connection's outgoing texts; any thread may reserve room in it for a text to queue.
    const std::shared_ptr<OutgoingMessageQueue>& Outgoing() const { return mOutgoing; }
    // Queues a text frame reserved in Outgoing(); thrown away once the connection has left the connection set.
    void Queue(const std::shared_ptr<const std::string>& text);
    // Shuts the socket down both ways and closes it, which cancels whatever is pending.
    void Shutdown();
    // Ends an open connection that has fallen too far behind, without a close handshake.
    void Drop();

private:
    void OnRequest(beast::error_code error);
    void Refuse(http::status status);
    void OnAccept(beast::error_code error);
    void Read();
    void OnRead(beast::error_code error);
    void Write();
    void OnWrite(beast::error_code error);

    StoppableSocketServer& mServer;
    websocket::stream<beast::tcp_stream> mStream;
    beast::flat_buffer mBuffer;
    http::request_parser<http::empty_body> mRequest;
    http::response<http::empty_body> mRefusal;
    const std::shared_ptr<OutgoingMessageQueue> mOutgoing =
        std::make_shared<OutgoingMessageQueue>(RemoteClient::kMaxQueuedBytes);
    bool mOpen = false; // upgraded and not yet ended: takes frames to send
};

// The WebSocket server: one listening socket on the loopback address, the connections, and the event loop that the
// server thread runs. Every member but the connection set, the started promise and the flags belongs to the server
// thread.
class StoppableSocketServer {
public:
    struct Handlers {
        std::function<void(const void* connection)> mOpened;
        std::function<void(const void* connection, std::uint16_t status)> mClosed;
        std::function<void(std::string_view text)> mMessage;
    };

    // An open connection as the senders see it: weak, so that only the server thread ever releases a connection, and
    // its outgoing queue, in which a sender reserves room before it hands a text over.
    struct OpenConnection {
        std::weak_ptr<Connection> mConnection;
        std::shared_ptr<OutgoingMessageQueue> mOutgoing;
    };

    explicit StoppableSocketServer(Handlers handlers) : mHandlers(std::move(handlers)) {}

    std::future<void> Started() { return mStartedPromise.get_future(); }

    // The server thread's body: binds, listens and runs the event loop until it is stopped. A failure prints the
    // start error lines and sets the failure flag.
    void Run(unsigned short port) {
        try {
            const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
            mAcceptor.open(endpoint.protocol());
            mAcceptor.set_option(asio::socket_base::reuse_address(true));
            mAcceptor.bind(endpoint);
            mBoundPort = mAcceptor.local_endpoint().port();
            // Runs only once the event loop does.
            asio::post(mContext, [this] { mStartedPromise.set_value(); });
            mAcceptor.listen(asio::socket_base::max_listen_connections);
            Accept();
            mContext.run();
        } catch (const boost::system::system_error& error) {
            std::ostringstream lines;
            lines << "server start error\n"
                  << "error: " << error.code().message() << "\n"
                  << "code: " << error.code().category().name() << ":" << error.code().value() << "\n";
            DiagnosticLineWriter::WriteLines(lines.str());
            mFailed = true;
        }
    }

    // For the owner once the started promise is fulfilled.
    unsigned short BoundPort() const { return mBoundPort; }
    bool Failed() const { return mFailed; }

    // Ends the event loop; pending handlers are not run. Any thread.
    void StopEventLoop() { mContext.stop(); }

    // Has the server thread close the listener and shut every connection down, then end the event loop. Any thread
    // but the server thread, which the caller then joins.
    void RequestStop() {
        asio::post(mContext, [this] {
            beast::error_code ignored;
            mAcceptor.close(ignored);
            std::set<std::shared_ptr<Connection>> open;
            {
                std::lock_guard lock(mConnectionsMutex);
                open.swap(mConnections);
            }
            for (Connection* connection : mAllConnections) {
                connection->Shutdown();
            }
            mContext.stop();
        });
    }

    // The connections open now. Any thread, any server lock held.
    std::vector<OpenConnection> OpenConnections() {
        std::lock_guard lock(mConnectionsMutex);
        std::vector<OpenConnection> open;
        open.reserve(mConnections.size());
        for (const auto& connection : mConnections) {
            open.push_back({connection, connection->Outgoing()});
        }
        return open;
    }

    // Has the server thread queue `text` on each of `connections` still there that has room for it, and close those
    // that have fallen too far behind. Any thread. On the server thread itself (a reply), the text goes straight into
    // the queue of a connection that has no text of another thread on its way, so that it is written at once: it
    // still comes after everything sent to that connection before it.
    void Post(const std::vector<OpenConnection>& connections, std::shared_ptr<const std::string> text) {
        const bool onServerThread = mContext.get_executor().running_in_this_thread();
        std::vector<std::weak_ptr<Connection>> receivers;
        std::vector<std::weak_ptr<Connection>> overflowed;
        for (const OpenConnection& open : connections) {
            const bool direct = onServerThread && open.mOutgoing->NoneOnTheirWay();
            if (open.mOutgoing->Reserve(text->size())) {
                if (!direct) {
                    receivers.push_back(open.mConnection);
                } else if (const auto connection = open.mConnection.lock()) {
                    connection->Queue(text);
                }
            } else if (open.mOutgoing->MarkOverflowed()) {
                overflowed.push_back(open.mConnection);
            }
        }
        if (!overflowed.empty()) {
            asio::post(mContext, [overflowed = std::move(overflowed)] {
                for (const auto& weak : overflowed) {
                    if (const auto connection = weak.lock()) {
                        connection->Drop();
                    }
                }
            });
        }
        if (receivers.empty()) {
            return;
        }
        asio::post(mContext, [receivers = std::move(receivers), text = std::move(text)] {
            for (const auto& weak : receivers) {
                if (const auto connection = weak.lock()) {
                    connection->Queue(text);
                }
            }
        });
    }

    // Server thread only, from here on.

    void Register(Connection* connection) { mAllConnections.insert(connection); }
    void Unregister(Connection* connection) { mAllConnections.erase(connection); }

    void Opened(const std::shared_ptr<Connection>& connection) {
        {
            std::lock_guard lock(mConnectionsMutex);
            mConnections.insert(connection);
        }
        mHandlers.mOpened(connection.get());
    }

    // Takes the connection out of the set; false when it was not in it (any more).
    bool Remove(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mConnectionsMutex);
        return mConnections.erase(connection) != 0;
    }

    // Called without the connection-set lock: the handler takes the server's locks.
    void Closed(const void* connection, std::uint16_t status) { mHandlers.mClosed(connection, status); }

    void Message(std::string_view text) { mHandlers.mMessage(text); }

private:
    void Accept() {
        mAcceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!mAcceptor.is_open()) {
                return;
            }
            if (!error) {
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<Connection>(std::move(socket), *this)->Start();
            }
            Accept();
        });
    }

    Handlers mHandlers;
    // Every connection object alive, open or not, for Stop; unregistered by the connection's destructor, so it is
    // declared before the event loop whose destruction may release the last connections.
    std::unordered_set<Connection*> mAllConnections;
    asio::io_context mContext{1};
    tcp::acceptor mAcceptor{mContext};
    // Guards mConnections. Last in the server's lock order (instances, publication, connection set); nothing is called
    // under it.
    RankedMutex mConnectionsMutex{LockRank::kServerConnections};
    std::set<std::shared_ptr<Connection>> mConnections; // the upgraded connections that take messages
    std::promise<void> mStartedPromise;
    unsigned short mBoundPort = 0;
    std::atomic<bool> mFailed{false};
};

Connection::Connection(tcp::socket socket, StoppableSocketServer& server)
    : mServer(server), mStream(std::move(socket)) {
    mServer.Register(this);
}

Connection::~Connection() {
    mServer.Unregister(this);
}

void Connection::Start() {
    beast::get_lowest_layer(mStream).expires_after(kHandshakeTimeout);
    http::async_read(mStream.next_layer(), mBuffer, mRequest,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRequest(error); });
}

void Connection::OnRequest(beast::error_code error) {
    if (error) {
        beast::get_lowest_layer(mStream).close();
        return;
    }
    const auto& request = mRequest.get();
    if (!websocket::is_upgrade(request) || !IsEndpointTarget(ToStringView(request.target()))) {
        Refuse(http::status::not_found);
        return;
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && !IsAllowedOrigin(ToStringView(origin->value()))) {
        Refuse(http::status::forbidden);
        return;
    }
    beast::get_lowest_layer(mStream).expires_never();
    mStream.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    mStream.read_message_max(RemoteClient::kMaxIncomingMessageBytes);
    // One frame per message.
    mStream.auto_fragment(false);
    mStream.text(true);
    mStream.async_accept(request, [self = shared_from_this()](beast::error_code error) { self->OnAccept(error); });
}

void Connection::Refuse(http::status status) {
    mRefusal.version(mRequest.get().version());
    mRefusal.result(status);
    mRefusal.keep_alive(false);
    mRefusal.prepare_payload();
    http::async_write(mStream.next_layer(), mRefusal, [self = shared_from_this()](beast::error_code, std::size_t) {
        auto& stream = beast::get_lowest_layer(self->mStream);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    });
}

void Connection::OnAccept(beast::error_code error) {
    if (error) {
        beast::get_lowest_layer(mStream).close();
        return;
    }
    // Frames arrive only after the handshake's answer, so nothing read with the request belongs to them.
    mBuffer.consume(mBuffer.size());
    mOpen = true;
    mServer.Opened(shared_from_this());
    Read();
}

void Connection::Read() {
    mStream.async_read(mBuffer,
                       [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
}

void Connection::OnRead(beast::error_code error) {
    if (!error) {
        const auto data = mBuffer.cdata();
        mServer.Message(std::string_view(static_cast<const char*>(data.data()), data.size()));
        mBuffer.consume(mBuffer.size());
        if (mBuffer.capacity() > kKeptReadBufferBytes) {
            mBuffer.shrink_to_fit();
        }
        Read();
        return;
    }
    const bool wasOpen = mServer.Remove(shared_from_this());
    mOpen = false;
    mOutgoing->Clear();
    // The stream has answered the client's close frame; any other end is dropped without a word.
    if (error == websocket::error::closed && wasOpen) {
        mServer.Closed(this, static_cast<std::uint16_t>(mStream.reason().code));
    }
    beast::get_lowest_layer(mStream).close();
}

void Connection::Queue(const std::shared_ptr<const std::string>& text) {
    if (!mOpen) {
        mOutgoing->Release(text->size());
        return;
    }
    mOutgoing->Push(text);
    if (mOutgoing->Size() == 1) {
        Write();
    }
}

void Connection::Write() {
    // The handler keeps the text alive for as long as the write may still read it.
    const auto& text = mOutgoing->Front();
    mStream.async_write(asio::buffer(*text), [self = shared_from_this(), text](beast::error_code error, std::size_t) {
        self->OnWrite(error);
    });
}

void Connection::OnWrite(beast::error_code error) {
    if (error) {
        // The read side sees the same end and decides how the connection ends.
        mOpen = false;
        mOutgoing->Clear();
        return;
    }
    if (mOpen && mOutgoing->PopFront()) {
        Write();
    }
}

void Connection::Drop() {
    mServer.Remove(shared_from_this());
    Shutdown();
}

void Connection::Shutdown() {
    mOpen = false;
    mOutgoing->Clear();
    auto& stream = beast::get_lowest_layer(mStream);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
}

// The envelope of a server message written as compact text.
std::shared_ptr<const std::string> Envelope(std::string_view contents) {
    static constexpr std::string_view kPrefix = R"({"type":"response","contents":)";
    std::string text;
    text.reserve(kPrefix.size() + contents.size() + 1);
    text.append(kPrefix);
    text.append(contents);
    text.push_back('}');
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

class RemoteClientInternals {
public:
    RemoteClientInternals(std::function<void(rapidjson::Document)> onMessage,
                          std::function<void()> onOpen,
                          std::function<void()> onClose,
                          int port);
    ~RemoteClientInternals();

    RemoteClientInternals(const RemoteClientInternals&) = delete;
    RemoteClientInternals& operator=(const RemoteClientInternals&) = delete;

    unsigned short Port() const { return mPort; }
    void Send(const rapidjson::Document& message);
    void SendText(std::string_view message);
    void Stop();

private:
    // The open connections, none once stopped.
    std::vector<StoppableSocketServer::OpenConnection> Receivers() const;
    void HandleOpen(const void* connection);
    void HandleClose(const void* connection, std::uint16_t status);
    void HandleMessage(std::string_view text);

    std::function<void(rapidjson::Document)> mOnMessage;
    std::function<void()> mOnOpen;
    std::function<void()> mOnClose;
    std::unique_ptr<StoppableSocketServer> mServer;
    // What the server thread handles, for a stop that waits long for it.
    ServerThreadActivity mActivity;
    std::thread mThread;
    // Ready once the server thread's run has returned.
    std::future<void> mThreadEnded;
    bool mStarted = false; // set by the constructor, before any other thread can call in
    std::atomic<bool> mStopped{false};
    unsigned short mPort = 0;
};

RemoteClientInternals::RemoteClientInternals(std::function<void(rapidjson::Document)> onMessage,
                                             std::function<void()> onOpen,
                                             std::function<void()> onClose,
                                             int port)
    : mOnMessage(std::move(onMessage)), mOnOpen(std::move(onOpen)), mOnClose(std::move(onClose)) {
    const auto listenPort = gsl::narrow<unsigned short>(port);
    mServer = std::make_unique<StoppableSocketServer>(StoppableSocketServer::Handlers{
        [this](const void* connection) { HandleOpen(connection); },
        [this](const void* connection, std::uint16_t status) { HandleClose(connection, status); },
        [this](std::string_view text) { HandleMessage(text); }});
    auto started = mServer->Started();
    std::promise<void> ended;
    mThreadEnded = ended.get_future();
    mThread = std::thread([this, listenPort, ended = std::move(ended)]() mutable {
        const AlternateSignalStack signalStack;
        const ServerThreadActivity::Binding binding(mActivity);
        mServer->Run(listenPort);
        ended.set_value();
    });
    if (started.wait_for(kStartTimeout) != std::future_status::ready) {
        // The listening socket closes with the server, once the thread has let go of it.
        mServer->StopEventLoop();
        mThread.join();
        throw std::runtime_error("web socket server failed to start after 1 second.");
    }
    mStarted = !mServer->Failed();
    if (mStarted) {
        mPort = mServer->BoundPort();
    }
}

RemoteClientInternals::~RemoteClientInternals() {
    Stop();
    if (mThread.joinable()) {
        mThread.join();
    }
}

std::vector<StoppableSocketServer::OpenConnection> RemoteClientInternals::Receivers() const {
    if (!mStarted || mStopped.load()) {
        return {};
    }
    return mServer->OpenConnections();
}

void RemoteClientInternals::Send(const rapidjson::Document& message) {
    const auto connections = Receivers();
    if (!connections.empty()) {
        // Writing the message checks that it is valid UTF-8 and complete.
        mServer->Post(connections, Envelope(JsonToString(message, false)));
    }
}

void RemoteClientInternals::SendText(std::string_view message) {
    const auto connections = Receivers();
    if (!connections.empty()) {
        mServer->Post(connections, Envelope(message));
    }
}

void RemoteClientInternals::Stop() {
    if (!mStarted || mStopped.exchange(true)) {
        return;
    }
    mServer->RequestStop();
    // A handler that does not return (a plug-in's call that never ends) holds the thread, and with it the stop: once
    // the stop has waited a while, a line says what the thread is in, and the stop goes on waiting.
    if (mThreadEnded.wait_for(RemoteClient::kStopReportAfter) != std::future_status::ready) {
        PrintLine("The server did not stop within " + std::to_string(RemoteClient::kStopReportAfter.count()) +
                  " s: its thread is still " + mActivity.Describe() + "; the stop goes on waiting for it");
    }
    mThread.join();
}

void RemoteClientInternals::HandleOpen(const void* connection) {
    PrintLine("Server: Opened connection " + Identity(connection));
    if (mOnOpen) {
        mOnOpen();
    }
}

void RemoteClientInternals::HandleClose(const void* connection, std::uint16_t status) {
    PrintLine("Server: Closed connection " + Identity(connection) + " with status code " + std::to_string(status));
    if (mOnClose) {
        mOnClose();
    }
}

void RemoteClientInternals::HandleMessage(std::string_view text) {
    try {
        // Text frames were checked by the WebSocket stream; binary ones are taken only as text.
        if (!Utilities::IsValidUtf8(text)) {
            throw std::runtime_error("message is not valid UTF-8");
        }
        // Not JSON, or nested too deeply to be copied or written safely: the document stays null.
        rapidjson::Document document;
        if (ParseJsonWithError(document, text) == JsonParseError::InvalidUtf8) {
            throw std::runtime_error("message holds a string that is not valid UTF-8");
        }
        const rapidjson::Value* contents = GetValueByPointer(document, "/contents");
        if (contents == nullptr) {
            throw std::runtime_error("json missing contents");
        }
        if (!contents->IsObject()) {
            throw std::runtime_error("contents is not an object");
        }
        const rapidjson::Value* type = GetValueByPointer(document, "/type");
        if (type == nullptr) {
            throw std::runtime_error("json missing type");
        }
        if (!type->IsString()) {
            throw std::runtime_error("type is not a string");
        }
        if (std::string_view(type->GetString(), type->GetStringLength()) != "request") {
            throw std::runtime_error("invalid type");
        }
        // The contents become the document's root, in the memory they were parsed into: a document of their own
        // without a copy.
        rapidjson::Value request;
        request.Swap(document.FindMember("contents")->value);
        static_cast<rapidjson::Value&>(document).Swap(request);
        mOnMessage(std::move(document));
    } catch (const std::exception& error) {
        // The failure may quote what the client sent.
        PrintLine("error processing message from client: " + DiagnosticText::FromClient(error.what()));
    } catch (...) {
        PrintLine("error processing message from client: unknown exception");
    }
}

} // namespace Tervan::Detail

namespace Tervan {

RemoteClient::RemoteClient(std::function<void(rapidjson::Document)> onMessage,
                           std::function<void()> onOpen,
                           std::function<void()> onClose,
                           int port)
    : mInternals(std::make_unique<Detail::RemoteClientInternals>(
          std::move(onMessage), std::move(onOpen), std::move(onClose), port)) {}

RemoteClient::~RemoteClient() = default;

unsigned short RemoteClient::Port() const {
    return mInternals->Port();
}

void RemoteClient::Send(const rapidjson::Document& message) {
    mInternals->Send(message);
}

void RemoteClient::SendText(std::string_view message) {
    mInternals->SendText(message);
}

void RemoteClient::Stop() {
    mInternals->Stop();
}

} // namespace Tervan
