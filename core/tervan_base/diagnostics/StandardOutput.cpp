#include "tervan_base/diagnostics/detail/StandardOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <streambuf>

namespace Tervan::Detail {

bool CoutWritesStandardOutput() {
    // The standard library's own buffers of std::cout: the one that writes through stdout, and the one that
    // std::ios::sync_with_stdio(false) puts in its place.
    std::streambuf* const buffer = std::cout.rdbuf();
    if (auto* synchronised = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(buffer)) {
        return synchronised->file() == stdout;
    }
    if (auto* own = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(buffer)) {
        return own->fd() == STDOUT_FILENO;
    }
    return false;
}

namespace {

// A pipe puts a write that does not fit the room left on its last page on a page of its own, and shows no room while
// all its pages are taken, even where a small write still fits the last one. A piece of at most kPieceBytes, cut after
// a line end, that starts a page leaves a kilobyte on it (for lines of up to a kilobyte), and the pieces written only
// while the pipe shows room add nothing to it once all pages are taken: so what the end of the process or a crash
// writes last, its note of dropped lines and its last lines, fits there at once, behind a reader that frees a page
// only every few seconds.
constexpr size_t kPieceBytes = PIPE_BUF - 1024;

// The length of the next write of `text` from `done`: at most kPieceBytes, cut after a line end where there is one.
size_t PieceSize(std::string_view text, size_t done) {
    size_t size = std::min<size_t>(text.size() - done, kPieceBytes);
    if (done + size < text.size()) {
        const size_t lineEnd = text.rfind('\n', done + size - 1);
        if (lineEnd != std::string_view::npos && lineEnd >= done) {
            size = lineEnd + 1 - done;
        }
    }
    return size;
}

} // namespace

BoundedStandardOutput::BoundedStandardOutput() {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) {
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        mKind = Kind::Socket;
        mFd = STDOUT_FILENO;
        return;
    }
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        mKind = Kind::Plain;
        mFd = STDOUT_FILENO;
        return;
    }
    // A pipe or a terminal is opened again, non-blocking: O_NONBLOCK on standard output's own description would reach
    // every other holder of it as well (a shell that shares the terminal). A pipe that nobody reads any more does not
    // open (ENXIO). Without /proc, or without a descriptor to spare, standard output's own description is used.
    mFd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (mFd >= 0) {
        mKind = Kind::Own;
        return;
    }
    if (errno != ENXIO) {
        mKind = Kind::Switched;
        mFd = STDOUT_FILENO;
    }
}

BoundedStandardOutput::~BoundedStandardOutput() {
    if (mKind == Kind::Own) {
        close(mFd);
    }
}

long BoundedStandardOutput::WriteOnce(const char* data, size_t size) {
    switch (mKind) {
        case Kind::Gone:
            errno = EPIPE;
            return -1;
        case Kind::Own:
        case Kind::Plain:
            return write(mFd, data, size);
        case Kind::Socket:
            return send(mFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Kind::Switched:
            break;
    }
    // Non-blocking for this one write only, so that other holders of the description find it as they left it.
    const int flags = fcntl(mFd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const bool switched = (flags & O_NONBLOCK) == 0 && fcntl(mFd, F_SETFL, flags | O_NONBLOCK) == 0;
    const ssize_t written = write(mFd, data, size);
    const int writeError = errno;
    if (switched) {
        fcntl(mFd, F_SETFL, flags);
    }
    errno = writeError;
    return written;
}

bool BoundedStandardOutput::Write(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    return WriteUpTo(text, deadline) == text.size();
}

bool BoundedStandardOutput::ShowsRoom() {
    if (mKind == Kind::Gone || mGone) {
        return false;
    }
    pollfd output{mFd, POLLOUT, 0};
    if (poll(&output, 1, 0) != 1) {
        return false;
    }
    // A write to a pipe nobody reads would end the process by SIGPIPE.
    mGone = (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    return !mGone && (output.revents & POLLOUT) != 0;
}

size_t BoundedStandardOutput::WriteUpTo(std::string_view text,
                                        std::chrono::steady_clock::time_point deadline,
                                        IntoRoom room) {
    size_t done = 0;
    while (done < text.size()) {
        // Any room is tried whether or not the output shows it: a pipe shows none while a small write still fits its
        // last page.
        const bool showsRoom = ShowsRoom();
        if (showsRoom || (room == IntoRoom::Any && !mGone && mKind != Kind::Gone)) {
            const long written = WriteOnce(text.data() + done, PieceSize(text, done));
            if (written > 0) {
                done += static_cast<size_t>(written);
                // Not past the deadline, even while the output takes bytes: a writer that a busy machine runs slowly
                // would go on for as long as the output keeps up with it.
                if (std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
                continue;
            }
            if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                mGone = true;
            }
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (mGone || mKind == Kind::Gone || left <= 0) {
            break;
        }
        // Until the output shows room, or a moment at most: then the write is tried again.
        pollfd output{mFd, POLLOUT, 0};
        poll(&output, 1, static_cast<int>(std::min<int64_t>(left, kRetryPause.count())));
    }
    return done;
}

bool BoundedStandardOutput::WriteLines(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    const size_t written = WriteUpTo(text, deadline);
    if (written > 0 && text[written - 1] != '\n') {
        EndLineAtOnce();
    }
    return written == text.size();
}

bool BoundedStandardOutput::EndLineAtOnce() {
    return WriteUpTo("\n", std::chrono::steady_clock::time_point()) == 1;
}

bool BoundedStandardOutput::WriteWhileTaken(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < text.size()) {
        const auto now = std::chrono::steady_clock::now();
        const size_t taken = WriteUpTo(text.substr(done), std::max(deadline, now + kRefusalSlice));
        done += taken;
        if (mGone || (taken == 0 && std::chrono::steady_clock::now() >= deadline)) {
            break;
        }
    }
    return done == text.size();
}

bool WriteTurn::TakeOver(std::chrono::steady_clock::time_point deadline) {
    Stop();
    while (mWriting.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        PauseBriefly();
    }
    return true;
}

size_t BoundedStandardOutput::WriteAll(std::string_view text,
                                       const std::function<bool(size_t done)>& wrote,
                                       const std::function<bool(std::chrono::milliseconds refused)>& waited,
                                       WriteTurn* turn,
                                       uint64_t takeovers,
                                       const std::function<std::chrono::steady_clock::time_point()>& wakeBy,
                                       int wake) {
    // Without a description of its own, standard output's is written as it is: blocking, unless another holder of it
    // made it non-blocking.
    const int fd = mKind == Kind::Switched ? STDOUT_FILENO : mFd;
    std::chrono::milliseconds refused{0};
    size_t done = 0;
    while (done < text.size()) {
        const size_t size = PieceSize(text, done);
        // Only into room the output shows, so that room kept on a pipe's last page stays for the end's last lines.
        long written = -1;
        bool goOn = true;
        errno = EAGAIN;
        if (mKind == Kind::Switched || ShowsRoom()) {
            if (turn != nullptr && !turn->Begin(takeovers)) {
                return done;
            }
            written =
                mKind == Kind::Switched ? write(fd, text.data() + done, size) : WriteOnce(text.data() + done, size);
            const int writeError = errno;
            // The turn is held until `wrote` has told where the text stands: a takeover goes on from there.
            goOn = written <= 0 || wrote(done + static_cast<size_t>(written));
            if (turn != nullptr) {
                turn->End();
            }
            errno = writeError;
        } else if (mGone) {
            return done;
        }
        if (written > 0) {
            done += static_cast<size_t>(written);
            refused = std::chrono::milliseconds{0};
            if (!goOn) {
                return done;
            }
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return done;
        }
        // A poll cut short by `wakeBy` or by `wake` counts for nothing: the output did not refuse bytes for a whole
        // slice.
        auto slice = kRefusalSlice;
        if (wakeBy) {
            slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wakeBy() - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds{0}, kRefusalSlice);
        }
        pollfd polled[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const int ready = poll(polled, wake >= 0 ? 2 : 1, static_cast<int>(slice.count()));
        if (ready == 0 && slice == kRefusalSlice) {
            refused += kRefusalSlice;
        } else if ((polled[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // Gone: a write to a pipe nobody reads would end the process by SIGPIPE where the host does not ignore it.
            return done;
        }
        if ((polled[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = read(wake, &count, sizeof count);
        }
        if (!waited(refused)) {
            return done;
        }
    }
    return done;
}

namespace {

// What a stream buffer holds unwritten, and dropping it, through the protected members of its put area.
class PutArea : public std::streambuf {
public:
    static std::string_view Held(std::streambuf& buffer) {
        constexpr auto begin = &PutArea::pbase;
        constexpr auto end = &PutArea::pptr;
        return {(buffer.*begin)(), static_cast<size_t>((buffer.*end)() - (buffer.*begin)())};
    }
    static void Drop(std::streambuf& buffer) {
        constexpr auto back = &PutArea::pbump;
        (buffer.*back)(-static_cast<int>(Held(buffer).size()));
    }
};

// Takes stdout's lock, waiting for it until `deadline` at most: a thread that holds it longer is in a write to an
// output that takes nothing, and would hold it for good. Whether it did.
bool LockStdout(std::chrono::steady_clock::time_point deadline) {
    while (ftrylockfile(stdout) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        PauseBriefly();
    }
    return true;
}

// Writes what stdout's buffer holds and drops it, with stdout's lock (LockStdout); whether it was all written.
bool WriteWhatStdoutHolds(BoundedStandardOutput& output, std::chrono::steady_clock::time_point deadline) {
    // A stream of wide characters keeps them elsewhere.
    if (fileno(stdout) != STDOUT_FILENO || fwide(stdout, 0) > 0) {
        return true;
    }
    if (!LockStdout(deadline)) {
        return false;
    }
    const size_t held = __fpending(stdout);
    const bool written =
        held == 0 || output.WriteWhileTaken(std::string_view(stdout->_IO_write_ptr - held, held), deadline);
    if (written) {
        __fpurge(stdout);
    }
    funlockfile(stdout);
    return written;
}

} // namespace

bool WriteWhatTheRuntimeHolds(std::chrono::steady_clock::time_point deadline) {
    BoundedStandardOutput output;
    // Without std::ios::sync_with_stdio(false), std::cout holds nothing of its own: it writes into stdout's buffer.
    if (auto* own = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(std::cout.rdbuf());
        own != nullptr && own->fd() == STDOUT_FILENO) {
        if (!output.WriteWhileTaken(PutArea::Held(*own), deadline)) {
            return false;
        }
        PutArea::Drop(*own);
    }
    return WriteWhatStdoutHolds(output, deadline);
}

void LeaveTheRuntimeNothingToWaitFor(std::chrono::steady_clock::time_point lockDeadline) {
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        dup2(nowhere, STDOUT_FILENO);
        close(nowhere);
    }
    // The runtime's flushes of stdout that follow (std::cout's at the end, then the C library's own, which takes no
    // lock) then go on without it.
    if (!LockStdout(lockDeadline)) {
        __fsetlocking(stdout, FSETLOCKING_BYCALLER);
        return;
    }
    funlockfile(stdout);
}

void PauseBriefly() {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
}

} // namespace Tervan::Detail
