#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// Writes to the process's standard output (file descriptor 1) for the diagnostic line writer: its writer thread's,
// which wait for an output that is slow and tell how long it has refused bytes, and those at the end of the process and
// at a crash, which never wait past a deadline. None of them takes the lock of std::cout's stream: a thread that waits
// on an output nobody reads must not hold up the runtime's flush of std::cout when the process ends.
namespace Tervan::Detail {

// Whether std::cout writes to the process's standard output through one of the standard library's own buffers, rather
// than into a buffer put in its place (a test's).
bool CoutWritesStandardOutput();

// Lets a thread that crashes take over the writing of a text from the thread writing it, so that no byte is written
// by both: the writer holds the turn around each write, and the crashing thread waits only for the write in progress,
// not for the waits between writes. A writer that finds a takeover since it began its text writes no more of it.
class WriteTurn {
public:
    // How many takeovers there have been: the writer notes it when it begins a text.
    uint64_t Takeovers() const { return mTakeovers.load(); }
    // The writer, before a write of the text it began at `takeovers`: whether it may write. If so, End follows.
    bool Begin(uint64_t takeovers) {
        mWriting.store(true);
        if (mTakeovers.load() == takeovers) {
            return true;
        }
        mWriting.store(false);
        return false;
    }
    void End() { mWriting.store(false); }
    // Another thread: whether a takeover happened since `takeovers`.
    bool TakenOverSince(uint64_t takeovers) const { return mTakeovers.load() != takeovers; }
    // A crashing thread: stops the writer, and waits until its write in progress, if any, has returned, until
    // `deadline` at most; whether it has. Async-signal-safe.
    bool TakeOver(std::chrono::steady_clock::time_point deadline);
    // Stops the writer without waiting: for a crash of the writer itself.
    void Stop() { mTakeovers.fetch_add(1); }

private:
    std::atomic<uint64_t> mTakeovers{0};
    std::atomic<bool> mWriting{false};
};

// Standard output without blocking on it, whatever it is (a pipe, a terminal, a socket, a file). For the end of the
// process and for a crash, Write takes what the output has room for and waits for more only until its deadline, trying
// again every kRetryPause, and writes nothing more past it: a deadline that has passed gets one write at most. It is
// async-signal-safe, and allocates nothing. For the writer thread, WriteAll. Both write in pieces of at most 3 KiB, cut
// after a line end where there is one, and only into the room the output shows but for what is written last: a pipe,
// which shows room only while one of its pages is free, then keeps room on its last page for what the end of the
// process or a crash writes last, however slowly its reader frees a page.
class BoundedStandardOutput {
public:
    BoundedStandardOutput();
    ~BoundedStandardOutput();
    BoundedStandardOutput(const BoundedStandardOutput&) = delete;
    BoundedStandardOutput& operator=(const BoundedStandardOutput&) = delete;

    // Where a write may go. A pipe shows room only while one of its pages is free, though a small write may still fit
    // its last page: the writes that show room leave some on that page (see above), for what is written last.
    enum class IntoRoom {
        Shown, // only into room the output shows: for lines that others may follow
        Any,   // tried whether or not the output shows room: for what is written last (a note, a crash's last line)
    };

    // Whether all of `text` was written by `deadline`, into any room. An output that is gone (a pipe nobody reads)
    // takes nothing, and is never written to: that would end the process by SIGPIPE.
    bool Write(std::string_view text, std::chrono::steady_clock::time_point deadline);
    // As Write, into the room `room` says, telling how much of `text` was written.
    size_t WriteUpTo(std::string_view text,
                     std::chrono::steady_clock::time_point deadline,
                     IntoRoom room = IntoRoom::Any);
    // As Write, for text of whole lines: a line that the deadline cuts short is ended by a line end if the output has
    // room for one at once, so that what reaches the output later starts a line of its own.
    bool WriteLines(std::string_view text, std::chrono::steady_clock::time_point deadline);
    // Writes a line end if the output has room for one at once; whether it did.
    bool EndLineAtOnce();
    // As Write, but past `deadline` it goes on as long as the output takes bytes within each kRefusalSlice: only an
    // output that refuses them for that long is given up on then.
    bool WriteWhileTaken(std::string_view text, std::chrono::steady_clock::time_point deadline);

    // For the writer thread, which waits for an output that is slow, not by a deadline: writes `text` in pieces (so
    // that a pipe never mixes a line of up to 3 KiB with another writer's text) into the room the output shows,
    // calling `wrote(done)` after each call that took bytes, `done` being what is written of `text` so far. While the
    // output has no room, waits for it in polls of kRefusalSlice, each ending by `wakeBy()` (when given) at the latest,
    // or as soon as `wake` (when given) can be read, which the poll then reads; calling `waited(refused)` after each.
    // Gives up once either returns false, or once `turn` (when given) was taken over since `takeovers`. `refused`
    // counts only polls that found no room for their whole slice since the output last took bytes: the time the
    // output itself refused them, which a writer thread that the scheduler does not run never adds to. Where standard
    // output has no description of its own (no /proc), its own is written with blocking writes and counts as never
    // refusing. Returns what was written: less than all of `text` when the output failed, is gone, or was given up on.
    size_t WriteAll(std::string_view text,
                    const std::function<bool(size_t done)>& wrote,
                    const std::function<bool(std::chrono::milliseconds refused)>& waited,
                    WriteTurn* turn = nullptr,
                    uint64_t takeovers = 0,
                    const std::function<std::chrono::steady_clock::time_point()>& wakeBy = {},
                    int wake = -1);

    // Long beside the time a busy machine takes to run the writer thread again after each, which goes uncounted.
    static constexpr std::chrono::milliseconds kRefusalSlice{200};
    // How long Write waits for an output that shows no room before it tries again.
    static constexpr std::chrono::milliseconds kRetryPause{10};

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
    // Whether the output shows room now; an output found gone (a pipe nobody reads) shows none, and is not written to
    // again.
    bool ShowsRoom();

    Kind mKind = Kind::Gone;
    int mFd = -1;
    bool mGone = false; // found gone by a write
};

// At the end of the process, before the runtime flushes them: writes what its own buffers of standard output hold
// (std::cout's, when it has one of its own, then stdout's), as WriteWhileTaken does, and drops it from them, so that
// their flush, which would wait for good on an output that takes nothing, has nothing left to write. stdout's lock is
// waited for until `deadline` at most. Whether it was all written; if not, LeaveTheRuntimeNothingToWaitFor follows.
bool WriteWhatTheRuntimeHolds(std::chrono::steady_clock::time_point deadline);

// At the end of the process, for an output that did not take what the runtime's buffers of standard output hold, or
// that was given up on: points standard output (file descriptor 1) at /dev/null, so that the runtime's flush of those
// buffers, which follows, writes there; and, where a thread holds stdout's lock past `lockDeadline` (one stuck in a
// printf to that output, which holds it for good), has the runtime flush stdout without the lock, so that the process
// ends. That thread's text, and what those buffers hold, are lost.
void LeaveTheRuntimeNothingToWaitFor(std::chrono::steady_clock::time_point lockDeadline);

// Sleeps about a millisecond; async-signal-safe.
void PauseBriefly();

} // namespace Tervan::Detail
