// The entry points of libvelocore, the only symbols it exports.

#include "analyzer/detail/DiagnosticLines.h"
#include "graph_server/GraphServer.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <memory>

namespace {

// While the library is loaded, the analyzer SDK runtime's diagnostic lines (a plug-in's file that cannot be opened, a
// simulation group past its room) are this library's own: one queue, one end of the process and one crash handling
// for every line the process writes.
struct SdkLinesAreOurs {
    SdkLinesAreOurs() { AnalyzerDetail::SetDiagnosticLineSink(&Tervan::LogMessage); }
    ~SdkLinesAreOurs() { AnalyzerDetail::SetDiagnosticLineSink(nullptr); }
    SdkLinesAreOurs(const SdkLinesAreOurs&) = delete;
    SdkLinesAreOurs& operator=(const SdkLinesAreOurs&) = delete;
};

const SdkLinesAreOurs kSdkLinesAreOurs;

} // namespace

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
