// The entry points of libvelocore, the only symbols it exports.

#include "graph_server/GraphServer.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <memory>

extern "C" {

VELOCORE_ENTRY_POINT Tervan::GraphServer* CreateGraphServer(int* port) {
    auto server = std::make_unique<Tervan::GraphServer>(*port);
    if (*port == 0) {
        *port = server->ServerPort();
    }
    return server.release();
}

VELOCORE_ENTRY_POINT void DestroyGraphServer(Tervan::GraphServer* server) {
    delete server;
}

VELOCORE_ENTRY_POINT void InstallDiagnosticCrashHandlers() {
    Tervan::DiagnosticLineWriter::InstallCrashHandlers();
}
}
