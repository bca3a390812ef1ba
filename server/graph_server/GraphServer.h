#pragma once

#include <functional>
#include <memory>

#if defined(_WIN32)
#define VELOCORE_ENTRY_POINT __declspec(dllexport)
#else
#define VELOCORE_ENTRY_POINT __attribute__((visibility("default")))
#endif

namespace Tervan {

namespace Detail {
class GraphServerInternals;
} // namespace Detail

// The graph server (exported: a host may also construct it itself): a WebSocket endpoint at
// ws://127.0.0.1:<port>/tervan through which clients create graph instances (one per session id), dispatch graph
// actions into them, push data into their input ports, bridge one instance's output to another's input, and receive
// every reply, node output and throttled state publication. The providers (task pool, kernel executor, memory manager,
// clock) are shared by every instance and node.
class VELOCORE_ENTRY_POINT GraphServer {
public:
    // Starts serving on `port` (0: the system chooses). Throws std::runtime_error "web socket server failed to start
    // after 1 second." when the endpoint does not run within a second (the port is taken, for instance).
    explicit GraphServer(int port);
    // As above; `onConnectionClosed` (may be empty) runs on the server thread after a client has closed its
    // connection with a close frame and every graph instance has been destroyed. It must not throw and must not
    // destroy the server.
    GraphServer(int port, std::function<void()> onConnectionClosed);
    // Stops the endpoint (closing every connection), destroys every instance, then releases the providers. Must not
    // be called on the server thread.
    ~GraphServer();

    GraphServer(const GraphServer&) = delete;
    GraphServer& operator=(const GraphServer&) = delete;

    // The port the listening socket is bound to.
    unsigned short ServerPort() const;

private:
    std::unique_ptr<Detail::GraphServerInternals> mInternals;
};

} // namespace Tervan

extern "C" {

// Creates and starts a server on `*port`; when `*port` is 0 the chosen port is written back. Failures propagate as
// exceptions, with nothing left behind. `port` must point to an integer.
VELOCORE_ENTRY_POINT Tervan::GraphServer* CreateGraphServer(int* port);

// Stops and frees a server made by CreateGraphServer; a null pointer is ignored.
VELOCORE_ENTRY_POINT void DestroyGraphServer(Tervan::GraphServer* server);

// Makes the library's queued diagnostic lines reach standard output when the process dies by SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT or std::terminate: installs handlers for them that write the lines and then hand over to
// the actions and terminate handler set before, so the process ends as it would have. The library changes no
// process-wide setting by itself; a host calls this once, early (before starting a server), from one thread. Later
// calls do nothing.
VELOCORE_ENTRY_POINT void InstallDiagnosticCrashHandlers();
}
