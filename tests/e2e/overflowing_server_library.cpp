// A stand-in for libvelocore.so, loaded by velocore_host with --library: its CreateGraphServer queues two diagnostic
// lines and then uses up the stack of the thread that calls it, the host's main thread, so that the end-to-end tests
// see whether the crash handlers run there. The first line is written before the second is queued, which then waits
// in the queue while the writer thread pauses after the first: only the crash writes it.
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <thread>

namespace Tervan {
class GraphServer;
} // namespace Tervan

namespace {

// Passes what the writer thread writes on to file descriptor 1, and tells when it has.
std::atomic<bool> gForwarded{false};

class ForwardingOutput : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text, static_cast<size_t>(count));
        gForwarded = true;
        return count;
    }
    int_type overflow(int_type character) override {
        const char text = static_cast<char>(character);
        return xsputn(&text, 1) == 1 ? traits_type::not_eof(character) : traits_type::eof();
    }
};

volatile bool gDeeper = true;

[[gnu::noinline]] int Overflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return (gDeeper ? Overflow(depth + 1) : 0) + frame[0];
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) Tervan::GraphServer* CreateGraphServer(int* /*port*/) {
    static ForwardingOutput forwarding;
    std::cout.rdbuf(&forwarding);
    Tervan::DiagnosticLineWriter::WriteLine("before the overflow");
    while (!gForwarded.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Tervan::DiagnosticLineWriter::WriteLine("the line that explains the overflow");
    Overflow(0);
    return nullptr;
}

__attribute__((visibility("default"))) void DestroyGraphServer(Tervan::GraphServer* /*server*/) {}

__attribute__((visibility("default"))) void InstallDiagnosticCrashHandlers() {
    Tervan::DiagnosticLineWriter::InstallCrashHandlers();
}
}
