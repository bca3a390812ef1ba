// Host program of the graph server: loads libvelocore.so, starts a server with CreateGraphServer, prints the address
// it listens on and serves until SIGINT or SIGTERM, then stops it with DestroyGraphServer. SIGXFSZ is ignored, as
// every host of the library must: a file written past the process's file-size limit then fails on its own. SIGPIPE is
// ignored as well: a reader of the output that goes away loses the diagnostic lines, not the server. The library's
// crash handlers are installed, so that the diagnostic lines that explain a crash reach the output, and the main
// thread gets an alternate signal stack for them, as the library's own threads have. Descriptors 0 to 2 that the
// launcher left closed are opened on /dev/null first, so that no descriptor the program opens later (a socket, the
// event loop's) becomes its standard output. The line that tells the address is written by a thread of its own, so
// that an output that takes nothing never keeps the program from its stop signals. The server is destroyed on a thread
// of its own too: a server whose thread never returns from a request (a plug-in's call that does not end) cannot keep
// the program from ending.
//
//   velocore_host [--port PORT] [--library PATH]
//
// PORT 0 (the default) lets the system choose. Exits 0 after a clean stop, 1 when the library cannot be loaded or the
// server cannot start, 2 for a usage error, 3 when the server has not stopped within 10 s of the stop signal.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace Tervan {
class GraphServer;
} // namespace Tervan

namespace {

using CreateGraphServerFunction = Tervan::GraphServer* (*)(int* port);
using DestroyGraphServerFunction = void (*)(Tervan::GraphServer* server);
using InstallDiagnosticCrashHandlersFunction = void (*)();

// How long the program waits for its server to stop once a stop signal came: well above a stop under load, which lets
// go of a plug-in's stuck calls within a second or two.
constexpr std::chrono::seconds kServerStopBound{10};
// The exit status when the server has not stopped within kServerStopBound.
constexpr int kServerDidNotStop = 3;

struct Options {
    int mPort = 0;
    std::string mLibrary = VELOCORE_LIBRARY_PATH;
};

void PrintUsage(std::ostream& out) {
    out << "usage: velocore_host [--port PORT] [--library PATH]\n"
           "  --port PORT     TCP port of the WebSocket endpoint, 0 to 65535 (default 0: any free port)\n"
           "  --library PATH  the graph server library to load (default " VELOCORE_LIBRARY_PATH ")\n";
}

// A decimal port number from 0 to 65535, the whole text.
std::optional<int> ParsePort(std::string_view text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// The options, or nothing after printing why they are wrong (or the usage, when asked for).
std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            PrintUsage(std::cout);
            exitCode = 0;
            return std::nullopt;
        }
        if ((argument == "--port" || argument == "--library") && i + 1 < argc) {
            const std::string_view value = argv[++i];
            if (argument == "--library") {
                options.mLibrary = value;
                continue;
            }
            const std::optional<int> port = ParsePort(value);
            if (!port) {
                std::cerr << "velocore_host: invalid port: " << value << "\n";
                exitCode = 2;
                return std::nullopt;
            }
            options.mPort = *port;
            continue;
        }
        std::cerr << "velocore_host: unexpected argument: " << argument << "\n";
        PrintUsage(std::cerr);
        exitCode = 2;
        return std::nullopt;
    }
    return options;
}

// An alternate signal stack for the calling thread, kept until the process ends: the crash handlers then also run
// when the thread has used up its own stack. One set already (a sanitizer's) is kept.
void SetAlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    constexpr size_t kStackBytes = size_t{64} << 10;
    const size_t bytes = kStackBytes > static_cast<size_t>(SIGSTKSZ) ? kStackBytes : static_cast<size_t>(SIGSTKSZ);
    void* stack = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = bytes;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, bytes);
    }
}

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null; whether all three are open.
bool OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: this one, as the ones below it are open.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return true;
}

// Writes `line` to standard output from a thread of its own, left to run: an output that takes nothing (a pipe that
// nobody reads yet) holds that thread, not the main thread's wait for the stop signals, and the end of the process does
// not wait for it. Written straight to the descriptor, so that the thread holds no lock of std::cout's while it waits.
void WriteFromAThreadOfItsOwn(const std::string& line) {
    const auto write = [](const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return;
            }
            done += static_cast<size_t>(written);
        }
    };
    try {
        std::thread(write, line).detach();
    } catch (const std::system_error&) {
        write(line);
    }
}

// Writes `line` to standard error if it shows room for it now: the end of the program waits for no output.
void WriteIfThereIsRoom(const std::string& line) {
    pollfd output{STDERR_FILENO, POLLOUT, 0};
    if (poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    }
}

// Destroys the server on a thread of its own and waits for that at most `bound`: whether the server is gone. One that
// is not is left to that thread.
bool DestroyWithin(DestroyGraphServerFunction destroy, Tervan::GraphServer* server, std::chrono::seconds bound) {
    std::promise<void> done;
    std::future<void> destroyed = done.get_future();
    std::thread destroyer;
    try {
        destroyer = std::thread([destroy, server, done = std::move(done)]() mutable {
            SetAlternateSignalStack();
            destroy(server);
            done.set_value();
        });
    } catch (const std::system_error&) {
        destroy(server);
        return true;
    }
    if (destroyed.wait_for(bound) != std::future_status::ready) {
        destroyer.detach();
        return false;
    }
    destroyer.join();
    return true;
}

template <typename Function>
Function LookUp(void* library, const char* name) {
    dlerror();
    void* symbol = dlsym(library, name);
    if (const char* error = dlerror()) {
        std::cerr << "velocore_host: " << error << "\n";
        return nullptr;
    }
    return reinterpret_cast<Function>(symbol);
}

} // namespace

int main(int argc, char** argv) {
    if (!OpenStandardDescriptors()) {
        return 1;
    }
    int exitCode = 0;
    const std::optional<Options> options = ParseOptions(argc, argv, exitCode);
    if (!options) {
        return exitCode;
    }

    // A write past the file-size limit then fails with EFBIG, which the failing export or store file reports and
    // cleans up, instead of ending the process. The library leaves process-wide signal settings to its host.
    std::signal(SIGXFSZ, SIG_IGN);
    // A write to an output whose reader has gone then fails with EPIPE, and the library's diagnostic writer drops the
    // lines (and counts them) instead of the process ending with every session.
    std::signal(SIGPIPE, SIG_IGN);

    // Block the stop signals before the library starts any thread, so every thread inherits the mask and the signals
    // wait for sigwait below instead of interrupting whichever thread they hit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (const int error = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); error != 0) {
        std::cerr << "velocore_host: cannot block signals: " << std::strerror(error) << "\n";
        return 1;
    }

    // The library stays loaded until the process ends: nothing is gained by unloading it just before.
    void* library = dlopen(options->mLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::cerr << "velocore_host: cannot load " << options->mLibrary << ": " << dlerror() << "\n";
        return 1;
    }
    const auto create = LookUp<CreateGraphServerFunction>(library, "CreateGraphServer");
    const auto destroy = LookUp<DestroyGraphServerFunction>(library, "DestroyGraphServer");
    const auto installCrashHandlers =
        LookUp<InstallDiagnosticCrashHandlersFunction>(library, "InstallDiagnosticCrashHandlers");
    if (create == nullptr || destroy == nullptr || installCrashHandlers == nullptr) {
        return 1;
    }
    // Before the server starts: a crash (or an abort) from then on writes the diagnostic lines still queued, then
    // ends the process as it would have without them.
    installCrashHandlers();
    SetAlternateSignalStack();

    int port = options->mPort;
    Tervan::GraphServer* server = nullptr;
    try {
        server = create(&port);
    } catch (const std::exception& error) {
        std::cerr << "velocore_host: the graph server did not start: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "velocore_host: the graph server did not start\n";
        return 1;
    }
    // One write, so that no line of the library's diagnostic writer cuts into it.
    WriteFromAThreadOfItsOwn("listening on ws://127.0.0.1:" + std::to_string(port) + "/tervan\n");

    int signal = 0;
    if (const int error = sigwait(&stopSignals, &signal); error != 0) {
        std::cerr << "velocore_host: cannot wait for a stop signal: " << std::strerror(error) << "\n";
    }
    if (!DestroyWithin(destroy, server, kServerStopBound)) {
        WriteIfThereIsRoom("velocore_host: the graph server did not stop within " +
                           std::to_string(kServerStopBound.count()) + " s of the stop signal; ending without it\n");
        // The log's end runs (the library registers it for quick_exit too); no static object is destroyed under the
        // server's threads, which still run.
        std::quick_exit(kServerDidNotStop);
    }
    return 0;
}
