// A stand-in for libvelocore.so, loaded by velocore_host with --library: its CreateGraphServer queues the numbered
// diagnostic lines that VELOCORE_QUEUED_LINES asks for, then the line that explains the fault, and then faults on the
// host's main thread, so that the end-to-end tests see what of a backlog the crash handlers write to an output that
// takes it slowly. With VELOCORE_BLOCKED_PRINTF set, it instead fills standard output (a pipe the test no longer reads),
// queues the numbered lines behind it, leaves a thread of its own stuck in a printf to it, holding stdout's lock, says so
// on standard error (kStuckInAPrintf) and starts a server that does nothing: once stopped, the host ends with lines
// queued, an output that takes nothing and that thread holding the lock.
#include "support/StuckStandardOutput.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace Tervan {
class GraphServer;
} // namespace Tervan

namespace {

// What the server started with VELOCORE_BLOCKED_PRINTF points at: nothing is done with it.
char gIdleServer;

// Written to standard error, directly: std::cerr would flush std::cout first, and wait for stdout's lock.
constexpr std::string_view kStuckInAPrintf = "a thread of the stand-in is stuck in a printf\n";

} // namespace

extern "C" {

__attribute__((visibility("default"))) Tervan::GraphServer* CreateGraphServer(int* /*port*/) {
    const char* count = std::getenv("VELOCORE_QUEUED_LINES");
    const int lines = count != nullptr ? std::atoi(count) : 0;
    const bool blockedPrintf = std::getenv("VELOCORE_BLOCKED_PRINTF") != nullptr;
    if (blockedPrintf) {
        TestSupport::FillStandardOutput();
    }
    for (int i = 0; i < lines; ++i) {
        Tervan::DiagnosticLineWriter::WriteLine("numbered " + std::to_string(i) + " " + std::string(100, '.'));
    }
    if (blockedPrintf) {
        TestSupport::BlockAThreadInPrintf();
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kStuckInAPrintf.data(), kStuckInAPrintf.size());
        return reinterpret_cast<Tervan::GraphServer*>(&gIdleServer);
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
