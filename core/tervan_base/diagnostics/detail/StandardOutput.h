#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

// Writes to the process's standard output (file descriptor 1) for the diagnostic line writer: its writer thread's,
// which wait as long as the output takes nothing, and those at the end of the process and at a crash, which never wait
// past a deadline. None of them takes the lock of std::cout's stream: a thread that waits on an output nobody reads
// must not hold up the runtime's flush of std::cout when the process ends.
namespace Tervan::Detail {

// Whether std::cout writes to the process's standard output through one of the standard library's own buffers, rather
// than into a buffer put in its place (a test's).
bool CoutWritesStandardOutput();

// Writes `text` to standard output, waiting as long as the output takes nothing, in calls of at most PIPE_BUF bytes
// (cut after a line end where there is one, so that a pipe never mixes a line with another writer's text). Calls
// `wrote(done)` after each call that took bytes, `done` being what is written of `text` so far. Returns what was
// written: less than all of it when the output failed or is gone (a pipe nobody reads any more: EPIPE, where the host
// ignores SIGPIPE).
size_t WriteStandardOutput(std::string_view text, const std::function<void(size_t done)>& wrote);

// Standard output for the end of the process and for a crash: a write takes what the output has room for and waits for
// more only until its deadline, whatever the output is (a pipe, a terminal, a socket, a file). Async-signal-safe, and
// allocates nothing.
class BoundedStandardOutput {
public:
    BoundedStandardOutput();
    ~BoundedStandardOutput();
    BoundedStandardOutput(const BoundedStandardOutput&) = delete;
    BoundedStandardOutput& operator=(const BoundedStandardOutput&) = delete;

    // Whether all of `text` was written by `deadline`. An output that is gone (a pipe nobody reads) takes nothing, and
    // is never written to: that would end the process by SIGPIPE.
    bool Write(std::string_view text, std::chrono::steady_clock::time_point deadline);

private:
    enum class Kind {
        Gone,     // nothing can be written
        Own,      // a description of its own that never blocks (a pipe, a terminal)
        Socket,   // sent to without blocking
        Switched, // standard output's own description, made non-blocking for each write and restored after it
        Plain,    // a file: a write does not wait for a reader
    };

    // One write that does not block; as write(2).
    long WriteOnce(const char* data, size_t size);

    Kind mKind = Kind::Gone;
    int mFd = -1;
};

// Sleeps about a millisecond; async-signal-safe.
void PauseBriefly();

} // namespace Tervan::Detail
