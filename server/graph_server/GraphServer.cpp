/*
 * Hands all serving to an internals object that the constructors create and the server owns for
 * its whole life.
 */
#include "graph_server/GraphServer.h"

#include "graph_server/detail/GraphServerInternals.h"

#include <utility>

namespace Tervan {

GraphServer::GraphServer(int port) : GraphServer(port, std::function<void()>()) {}

GraphServer::GraphServer(int port, std::function<void()> onConnectionClosed)
    : mInternals(std::make_unique<Detail::GraphServerInternals>(port, std::move(onConnectionClosed))) {}

// Defaulted here, since unique_ptr can delete the internals only where their type is complete; the
// header just forward-declares it.
GraphServer::~GraphServer() = default;

unsigned short GraphServer::ServerPort() const {
    return mInternals->Port();
}

} // namespace Tervan
