// A stand-in for libvelocore.so, loaded by velocore_host with --library: its CreateGraphServer queues the numbered
// diagnostic lines that VELOCORE_QUEUED_LINES asks for, then the line that explains the fault, and then faults on the
// host's main thread, so that the end-to-end tests see what of a backlog the crash handlers write to an output that
// takes it slowly.
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace Tervan {
class GraphServer;
} // namespace Tervan

extern "C" {

__attribute__((visibility("default"))) Tervan::GraphServer* CreateGraphServer(int* /*port*/) {
    const char* count = std::getenv("VELOCORE_QUEUED_LINES");
    const int lines = count != nullptr ? std::atoi(count) : 0;
    for (int i = 0; i < lines; ++i) {
        Tervan::DiagnosticLineWriter::WriteLine("numbered " + std::to_string(i) + " " + std::string(100, '.'));
    }
    Tervan::DiagnosticLineWriter::WriteLine("the line that explains the fault");
    // A store to an address nothing maps (not null, which the sanitizers check before the store).
    volatile uintptr_t address = 8;
    reinterpret_cast<std::atomic<int>*>(address)->store(1, std::memory_order_relaxed);
    return nullptr;
}

__attribute__((visibility("default"))) void DestroyGraphServer(Tervan::GraphServer* /*server*/) {}

__attribute__((visibility("default"))) void InstallDiagnosticCrashHandlers() {
    Tervan::DiagnosticLineWriter::InstallCrashHandlers();
}
}
