#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace Tervan {

// The one way the process's diagnostic lines reach standard output (std::cout). A line goes to a bounded queue, and
// one writer thread of the process writes the queued lines in the order they were queued, flushing as it goes.
//
// A thread that writes a line never waits for the output, however slowly it is read: the queue takes a burst of up
// to kMaxQueuedBytes (what the writer thread has yet to write of its batch counted in), and a line that finds it full
// is dropped at once; the next line queued is preceded by the line "diagnostic output fell behind: N lines dropped",
// which counts every line dropped since the last one. The writer thread waits for an output that is slow to take the
// lines as long as it takes. Lines that an output that is gone does not take (a pipe whose reader closed it) are
// dropped and counted the same way, without a wait.
//
// While std::cout writes to file descriptor 1, the writer thread writes there itself rather than through std::cout: it
// never holds the stream's lock while it waits on the output, so the runtime's flush of std::cout at the end of the
// process does not wait for it. Into a buffer put in std::cout's place (a test's), it writes through std::cout.
//
// Queuing a line is cheap: it wakes the writer thread only when that sleeps, or when it pauses and the queue has
// grown long. After each batch the writer thread waits a moment (kBatchPause) for the lines that follow and writes
// them together, so a line may reach the output that much later; a line after a quiet spell is written at once.
//
// Lines still queued are written when the process exits normally and before a failed assertion's line; once the host
// has called InstallCrashHandlers, also when the process dies by a fatal signal or std::terminate. Each of these waits
// for an output that takes nothing only for a bounded time, and the process then ends whatever its output does: the
// normal end counts the time the output refused bytes before it against its bound (the time the writer thread spent
// waiting for room that the output did not make, never time the writer thread was not run), so an output known to be
// stuck gets no wait. The normal end and a failed assertion wait for the lines queued before them, not for lines that
// keep coming; what they cannot write within their bound they count, with the lines dropped before, in one last note
// of dropped lines, written in a moment kept for it at the end of the bound, before the assertion's own line: so the
// lines read and the notes' counts add up to the lines printed at the end as well. An output known to be stuck gets
// that note too, tried once, at once: whenever the room the output keeps takes it. A line the output has taken part
// of when the queue is cut (a terminal takes what it has room for) is finished first if the output takes the rest in
// a moment; otherwise it ends there with a line end, and the note, on a line of its own, counts it. Lines printed while
// the end writes its last ones wait for them (within the end's bound) and are written at once after them, each given
// up on only if the output takes none of it in a moment (kStuckOutputTimeout): one it takes part of ends there with a
// line end, and a note before the next line counts it. What other code left in the runtime's buffers of standard
// output (a printf's text) the normal end writes after its own lines, within the same bound and past it while the
// output takes bytes, so that the runtime's flush of those buffers, which follows, never waits for good on an output
// that takes nothing: such an output, and one the end gave up on, is pointed at /dev/null instead. So does the end of a
// process that never wrote a line. A thread that holds stdout's lock past the bound (stuck in a printf to such an
// output) is not waited for: the runtime then flushes stdout to /dev/null without the lock. A forked child writes its
// lines itself, at once: the writer thread stays behind in the parent.
//
// The normal end runs at std::quick_exit as it does at std::exit: a host that ends while threads of the library still
// run (a server that does not stop) ends with quick_exit, so that no static object is destroyed under them.
class DiagnosticLineWriter {
public:
    static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;
    static constexpr std::chrono::milliseconds kBatchPause{10};
    // At the end of the process, once the writer thread has ended: how long a line written at once waits for an
    // output that takes nothing, which then gets no more lines.
    static constexpr std::chrono::milliseconds kStuckOutputTimeout{50};

    DiagnosticLineWriter() = delete;

    // Queues one line, given without its line end. Control characters and malformed UTF-8 in it are escaped (see
    // DiagnosticText::Escaped), so one call always gives one line.
    static void WriteLine(std::string_view line);
    // Queues the system's own text of whole lines, each ending with a line end, to be written as it is and together.
    static void WriteLines(std::string_view text);

    // Waits until every line queued before the call is written and flushed, with the note of lines dropped before
    // then, if any. For tests that read what was written, and for the end of the process. Must not be called by code
    // that runs while the output is being written (a stream buffer's own code).
    static void Drain();
    // As Drain, giving up after `timeout`; returns whether everything was written.
    static bool Drain(std::chrono::milliseconds timeout);

    // For the end of the process (a failed assertion): writes the queued lines, then `line` (escaped as by WriteLine),
    // giving up on the output after `timeout` in all; what it cannot write of the queued lines by a moment before then
    // is counted by a note of dropped lines written before `line`. A crash handler that runs after it
    // (std::terminate's) waits for the output no longer. Not through std::cout while std::cout writes to file
    // descriptor 1: the stream's lock may be held by a thread that waits on an output nobody reads.
    static void WriteLastLine(std::string_view line, std::chrono::milliseconds timeout);

    // Makes the queued lines reach standard output (file descriptor 1) when the process dies by SIGSEGV, SIGBUS,
    // SIGFPE, SIGILL or SIGABRT, or by std::terminate (an uncaught exception). Installs a handler for each of those
    // signals (run on the thread's alternate signal stack where it has one: see AlternateSignalStack) and a terminate
    // handler; the signal actions and the terminate handler in place before are kept and run afterwards, so the
    // process still ends as it would have (by the same signal, with a core dump where one was due). A handler of the
    // host's own that returns (it recovered from the signal) leaves ours in place for the next one, unless it set
    // another action. The crashing thread writes the lines itself, without allocating and without waiting for a lock
    // another thread may hold, taking over what the writer thread had yet to write of its batch; whatever the output
    // is (a full terminal too), it gives up on it after about 2 s, once for all the paths one crash takes
    // (std::terminate, then SIGABRT). Within that bound the older lines go first, in order, for about a second; what
    // of them an output too slow for them all has not taken by then is cut and counted by a note, which the newest
    // lines follow, as many as the output can take in half the rest of the bound at the pace it took the older ones
    // at, the last one always among them: those tell what led to the crash. Room is kept for that last line: a note
    // counts the newest lines before it that an output slowing down did not take (see Detail::CrashBacklog).
    // Changes process-wide settings: for the host program, which calls it once, early, before other threads set
    // signal actions of their own. Later calls do nothing. The library never calls it itself.
    static void InstallCrashHandlers();
};

} // namespace Tervan
