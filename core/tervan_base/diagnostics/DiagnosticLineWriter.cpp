#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include "tervan_base/diagnostics/DiagnosticText.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace Tervan {
namespace {

using Clock = std::chrono::steady_clock;

// How long the end of the process waits for the queued lines to be written: a host that no longer reads the output
// must not keep the process from ending.
constexpr std::chrono::seconds kExitDrainTimeout{5};
// A batch buffer grown beyond this by a burst of lines is given back once written.
constexpr size_t kKeptBatchBytes = size_t{64} << 10;
// The writer thread writes a batch in pieces of about this size, cut at line ends, and counts each piece written as
// progress: an output that is slow but takes lines is told from a stuck one.
constexpr size_t kWritePieceBytes = size_t{64} << 10;
// A pause of the writer thread ends as soon as this much is queued, so that a burst finds it at work long before the
// queue is full.
constexpr uint64_t kEarlyWakeTexts = DiagnosticLineWriter::kMaxQueuedLines / 4;
constexpr size_t kEarlyWakeBytes = DiagnosticLineWriter::kMaxQueuedBytes / 4;
// At a crash: how long the queued lines may take in all to reach an output that is slow to take them, and, within
// that, how long the queue's lock is tried before the lines are read without it. A thread that runs holds that lock
// for microseconds; one that holds it longer has crashed (perhaps the crashing thread itself) or is stopped.
constexpr std::chrono::seconds kCrashWriteTimeout{2};
constexpr std::chrono::milliseconds kCrashLockWait{100};

constexpr std::string_view kDroppedNoteStart = "diagnostic output fell behind: ";
constexpr std::string_view kDroppedNoteEnd = " lines dropped\n";

std::string DroppedNote(uint64_t dropped) {
    return std::string(kDroppedNoteStart) + std::to_string(dropped) + std::string(kDroppedNoteEnd);
}

// Sleeps about a millisecond; safe in a signal handler.
void PauseBriefly() {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
}

// Writes `size` bytes to standard output at a crash: without allocating, in pieces that a pipe reported writable
// takes without blocking, and giving up once the output has taken nothing until `deadline` or is gone (no write to a
// closed pipe, which would end the process by SIGPIPE instead). Returns whether everything was written.
bool WriteAtCrash(const char* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd output{STDOUT_FILENO, POLLOUT, 0};
        const int ready = poll(&output, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (output.revents & POLLOUT) == 0) {
            return false;
        }
        const ssize_t written = write(STDOUT_FILENO, data, std::min<size_t>(size, PIPE_BUF));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool WriteAtCrash(std::string_view text, Clock::time_point deadline) {
    return WriteAtCrash(text.data(), text.size(), deadline);
}

// The note of dropped lines, written at a crash without allocating.
bool WriteDroppedNoteAtCrash(uint64_t dropped, Clock::time_point deadline) {
    char number[24];
    const auto [end, error] = std::to_chars(std::begin(number), std::end(number), dropped);
    return WriteAtCrash(kDroppedNoteStart, deadline) &&
           WriteAtCrash(number, static_cast<size_t>(end - number), deadline) && WriteAtCrash(kDroppedNoteEnd, deadline);
}

class DiagnosticLineWriterInternals {
public:
    explicit DiagnosticLineWriterInternals(bool forkedChild) : mMode(forkedChild ? Mode::Direct : Mode::NotStarted) {}

    // Queues `text` and, when `lineEnd`, a line end after it.
    void Queue(std::string_view text, bool lineEnd) {
        const size_t bytes = text.size() + (lineEnd ? 1 : 0);
        std::unique_lock lock(mMutex);
        if (mMode == Mode::NotStarted) {
            Start();
        }
        if (mMode == Mode::Threaded && !Fits(bytes) && !WaitForRoom(lock, bytes)) {
            mDropped += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + (lineEnd ? 1 : 0);
            return;
        }
        if (mMode == Mode::Direct) {
            const uint64_t dropped = std::exchange(mDropped, 0);
            lock.unlock();
            WriteDirect(text, lineEnd, dropped);
            return;
        }
        AppendDroppedNote();
        mPending.append(text);
        if (lineEnd) {
            mPending.push_back('\n');
        }
        mPendingBytes += bytes;
        ++mPendingTexts;
        ++mQueuedCount;
        // Only a sleeping writer thread is woken, or a pausing one once the queue grows long, and only once: an awake
        // one takes the text with the others. From then on the writer thread owes progress.
        const bool wake =
            mWriterState == WriterState::Sleeping || (mWriterState == WriterState::Pausing && PastEarlyWake());
        if (wake) {
            mWriterState = WriterState::Awake;
            MarkProgress();
        }
        lock.unlock();
        if (wake) {
            mWork.notify_one();
        }
    }

    // Without a deadline, waits as long as it takes.
    bool Drain(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mMutex);
        if (mMode != Mode::Threaded) {
            const uint64_t dropped = std::exchange(mDropped, 0);
            lock.unlock();
            WriteDirect({}, false, dropped);
            return true;
        }
        if (std::this_thread::get_id() == mThread.get_id()) {
            return false;
        }
        if (mDropped > 0) {
            AppendDroppedNote();
            ++mPendingTexts;
            ++mQueuedCount;
        }
        const uint64_t target = mQueuedCount;
        const auto written = [&] { return mWrittenCount >= target; };
        if (written()) {
            return true;
        }
        // Cuts a pause short, or wakes the writer thread for a note queued here.
        ++mDrainers;
        mWork.notify_one();
        bool done = true;
        if (deadline) {
            done = mWritten.wait_until(lock, *deadline, written);
        } else {
            mWritten.wait(lock, written);
        }
        --mDrainers;
        return done;
    }

    // At the end of the process (or of the library that holds this writer): what is queued is written, within
    // bounds, the writer thread ends, and later lines are written at once. A writer thread stuck on an output that
    // nobody reads is left to the end of the process.
    void AtExit() {
        const bool drained = Drain(Clock::now() + kExitDrainTimeout);
        std::unique_lock lock(mMutex);
        const bool threaded = mMode == Mode::Threaded;
        mMode = Mode::Direct;
        // Callers waiting for room write at once now.
        mRoom.notify_all();
        if (!threaded || !drained) {
            return;
        }
        mStopping = true;
        lock.unlock();
        mWork.notify_all();
        mThread.join();
    }

    // At a crash, on the crashing thread `self`, perhaps in a signal handler: writes what is queued straight to
    // standard output, after the rest of the batch the writer thread is writing, without allocating. Called by one
    // thread at a time.
    void WriteQueuedAtCrash(pid_t self, Clock::time_point deadline) {
        bool locked = false;
        for (const auto lockDeadline = Clock::now() + kCrashLockWait; !(locked = mMutex.try_lock());) {
            if (Clock::now() >= lockDeadline) {
                break;
            }
            PauseBriefly();
        }
        // With the lock, the writer thread takes no batch; without it, the crashing thread (or a stopped one) was
        // inside the short work done under it, which leaves the queue whole but for a few instructions: it is
        // written as it is.
        const bool writerCrashed = self == mWriterThread.load();
        if (mInFlightSize > 0) {
            if (writerCrashed) {
                // From the start of the piece being written: that piece may appear twice, rather than not at all.
                const size_t done = mInFlightDone.load();
                WriteAtCrash(mInFlightData + done, mInFlightSize - done, deadline);
                mInFlightDone.store(mInFlightSize);
            } else {
                // The writer thread writes on (and then waits for the lock); what is queued comes after its batch.
                while (mInFlightDone.load() < mInFlightSize) {
                    if (Clock::now() >= deadline) {
                        if (locked) {
                            mMutex.unlock();
                        }
                        return;
                    }
                    PauseBriefly();
                }
            }
        }
        if (locked) {
            if (mDropped > 0) {
                WriteDroppedNoteAtCrash(mDropped, deadline);
            }
            WriteAtCrash(mPending, deadline);
            // Written once: a later crash path (std::terminate, then SIGABRT) finds the queue empty.
            mWrittenCount += std::exchange(mPendingTexts, 0);
            mPendingBytes = 0;
            mPending.clear();
            mDropped = 0;
            mMutex.unlock();
            return;
        }
        // Without the lock the queue is left as it is; what was written is remembered instead.
        std::string_view pending(mPending);
        if (pending.data() == mWrittenLocklessData && pending.size() >= mWrittenLocklessSize) {
            pending.remove_prefix(mWrittenLocklessSize);
        }
        WriteAtCrash(pending, deadline);
        mWrittenLocklessData = mPending.data();
        mWrittenLocklessSize = mPending.size();
    }

    // Around fork: the child gets the lock free, no queue (the parent writes those lines) and no writer thread.
    void BeforeFork() { mMutex.lock(); }
    void InParentAfterFork() { mMutex.unlock(); }
    void InChildAfterFork() {
        mPending.clear();
        mPendingBytes = 0;
        mPendingTexts = 0;
        mDropped = 0;
        mRoomWaiters = 0;
        mInFlightData = nullptr;
        mInFlightSize = 0;
        mInFlightDone = 0;
        mWriterThread = 0;
        mMode = Mode::Direct;
        mMutex.unlock();
    }

private:
    enum class Mode {
        NotStarted, // no line yet: the writer thread starts with the first one
        Threaded,   // the writer thread writes
        Direct,     // the caller writes: in a forked child, at the end of the process, or without a thread
    };

    enum class WriterState {
        Awake,    // writing, or about to look at the queue: a new text needs no wake-up
        Pausing,  // after a batch, waiting a moment for more texts to write together: woken once the queue grows long
        Sleeping, // nothing queued: the next text wakes it
    };

    // mMutex held.
    void Start() {
        try {
            MarkProgress();
            mThread = std::thread([this] { Run(); });
            mMode = Mode::Threaded;
        } catch (const std::system_error&) {
            mMode = Mode::Direct;
        }
    }

    // mMutex held. Whether a text of `bytes` bytes fits in the queue; a single text larger than the byte limit still
    // does when nothing waits before it.
    bool Fits(size_t bytes) const {
        return mPendingTexts < DiagnosticLineWriter::kMaxQueuedLines &&
               (mPendingTexts == 0 || mPendingBytes + bytes <= DiagnosticLineWriter::kMaxQueuedBytes);
    }

    // mMutex held.
    bool PastEarlyWake() const { return mPendingTexts >= kEarlyWakeTexts || mPendingBytes >= kEarlyWakeBytes; }

    // mMutex held, the queue full: waits until a text of `bytes` bytes fits, or until the caller writes at once. Gives
    // up once the writer thread has made no progress for kStuckOutputTimeout, or the caller has waited that long.
    bool WaitForRoom(std::unique_lock<std::mutex>& lock, size_t bytes) {
        // The writer thread itself (a stream buffer that writes a line) cannot wait for its own progress.
        if (std::this_thread::get_id() == mThread.get_id()) {
            return false;
        }
        const Clock::time_point start = Clock::now();
        ++mRoomWaiters;
        bool room = false;
        for (;;) {
            if (mMode != Mode::Threaded || Fits(bytes)) {
                room = true;
                break;
            }
            const Clock::time_point progress{Clock::duration(mProgressAt.load(std::memory_order_relaxed))};
            const Clock::time_point deadline = std::min(start, progress) + DiagnosticLineWriter::kStuckOutputTimeout;
            if (Clock::now() >= deadline) {
                break;
            }
            mRoom.wait_until(lock, deadline);
        }
        --mRoomWaiters;
        return room;
    }

    void MarkProgress() { mProgressAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    // mMutex held. The note goes just before the next text, or alone at a drain.
    void AppendDroppedNote() {
        if (mDropped > 0) {
            mPending.append(DroppedNote(std::exchange(mDropped, 0)));
        }
    }

    // The writer thread writes what is queued, then pauses a moment so that the texts queued meanwhile go out as one
    // batch without waking it; once a pause ends with nothing queued, it sleeps until the next text. So a steady
    // stream of lines costs a wake-up per pause, not per line, and a line after a quiet spell is written at once. A
    // pause ends early when a quarter of the queue fills, so a burst does not find the queue full while it pauses.
    void Run() {
        mWriterThread = gettid();
        std::unique_lock lock(mMutex);
        std::string batch;
        for (;;) {
            mWriterState = WriterState::Sleeping;
            mWork.wait(lock, [&] { return mPendingTexts > 0 || mStopping; });
            mWriterState = WriterState::Awake;
            while (mPendingTexts > 0) {
                const uint64_t texts = std::exchange(mPendingTexts, 0);
                mPendingBytes = 0;
                batch.swap(mPending);
                mInFlightData = batch.data();
                mInFlightSize = batch.size();
                mInFlightDone = 0;
                MarkProgress();
                if (mRoomWaiters > 0) {
                    mRoom.notify_all();
                }
                lock.unlock();
                WriteBatch(batch);
                lock.lock();
                // Under the lock, so that a crash on another thread can still read the batch while it holds it.
                mInFlightData = nullptr;
                mInFlightSize = 0;
                batch.clear();
                if (batch.capacity() > kKeptBatchBytes) {
                    batch.shrink_to_fit();
                }
                mWrittenCount += texts;
                mWritten.notify_all();
                if (mDrainers == 0 && !mStopping && !PastEarlyWake()) {
                    mWriterState = WriterState::Pausing;
                    mWork.wait_for(lock, DiagnosticLineWriter::kBatchPause,
                                   [&] { return mDrainers > 0 || mStopping || PastEarlyWake(); });
                    mWriterState = WriterState::Awake;
                }
            }
            if (mStopping) {
                return;
            }
        }
    }

    // The writer thread, mMutex not held: writes `batch` in pieces cut at line ends, each flushed and counted as
    // progress.
    void WriteBatch(const std::string& batch) {
        size_t begin = 0;
        while (begin < batch.size()) {
            size_t end = batch.size();
            if (end - begin > kWritePieceBytes) {
                const size_t lastLineEnd = batch.rfind('\n', begin + kWritePieceBytes - 1);
                // A line longer than a piece is written whole.
                const size_t cut = lastLineEnd != std::string::npos && lastLineEnd >= begin
                                       ? lastLineEnd
                                       : batch.find('\n', begin + kWritePieceBytes);
                end = cut == std::string::npos ? batch.size() : cut + 1;
            }
            std::cout.write(batch.data() + begin, static_cast<std::streamsize>(end - begin));
            std::cout.flush();
            if (!std::cout) {
                // A failed write loses its lines, not the later ones.
                std::cout.clear();
            }
            begin = end;
            mInFlightDone.store(begin);
            MarkProgress();
        }
    }

    void WriteDirect(std::string_view text, bool lineEnd, uint64_t dropped) {
        std::lock_guard lock(mDirectMutex);
        if (dropped > 0) {
            const std::string note = DroppedNote(dropped);
            std::cout.write(note.data(), static_cast<std::streamsize>(note.size()));
        }
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (lineEnd) {
            std::cout.put('\n');
        }
        std::cout.flush();
    }

    // Guards the members below up to mInFlightSize, but the thread object, which only Start sets and AtExit joins. A
    // leaf lock: nothing is written and nothing called while it is held, except by a crashing thread that writes the
    // queue out.
    std::mutex mMutex;
    std::condition_variable mWork;    // the writer thread sleeps or pauses on it
    std::condition_variable mWritten; // Drain waits for the writer thread's progress
    std::condition_variable mRoom;    // callers wait for room in a full queue
    std::string mPending;             // the queued texts, whole lines, in order
    size_t mPendingBytes = 0;         // their bytes, the notes of dropped lines left out
    uint64_t mPendingTexts = 0;       // the texts (and lone notes) in mPending
    uint64_t mDropped = 0;            // lines dropped since the last queued text
    uint64_t mQueuedCount = 0;        // texts queued so far
    uint64_t mWrittenCount = 0;       // texts written so far
    uint64_t mDrainers = 0;           // threads waiting in Drain: the writer thread does not pause for them
    uint64_t mRoomWaiters = 0;        // threads waiting in WaitForRoom
    Mode mMode;
    WriterState mWriterState = WriterState::Awake;
    bool mStopping = false; // the writer thread ends once the queue is empty
    std::thread mThread;    // joined at exit, unless stuck on the output
    // The batch the writer thread is writing, for a crash meanwhile.
    const char* mInFlightData = nullptr;
    size_t mInFlightSize = 0;
    // Where the writer thread's batch is written up to, set after each piece without the lock.
    std::atomic<size_t> mInFlightDone{0};
    // When the writer thread last took a batch or wrote a piece, or was woken for a text (steady clock ticks).
    std::atomic<Clock::rep> mProgressAt{0};
    std::atomic<pid_t> mWriterThread{0}; // the writer thread's id, for a crash on it
    // What a crash that could not take the lock has written of mPending (only the crashing thread uses these).
    const char* mWrittenLocklessData = nullptr;
    size_t mWrittenLocklessSize = 0;
    // Keeps the lines of callers that write at once whole. A leaf lock, taken without mMutex.
    std::mutex mDirectMutex;
};

std::atomic<DiagnosticLineWriterInternals*> gInstance{nullptr};
std::atomic<bool> gForkedChild{false};

void BeforeFork() {
    if (auto* instance = gInstance.load()) {
        instance->BeforeFork();
    }
}

void InParentAfterFork() {
    if (auto* instance = gInstance.load()) {
        instance->InParentAfterFork();
    }
}

void InChildAfterFork() {
    gForkedChild = true;
    if (auto* instance = gInstance.load()) {
        instance->InChildAfterFork();
    }
}

// Registered when the library is loaded, so that a child forked before the first line knows it is one.
[[maybe_unused]] const int kForkHandlers = pthread_atfork(BeforeFork, InParentAfterFork, InChildAfterFork);

void AtExit() {
    if (auto* instance = gInstance.load()) {
        instance->AtExit();
    }
}

// Never destroyed: threads may still write lines while the process ends. Its writer thread ends at exit.
DiagnosticLineWriterInternals& Instance() {
    static DiagnosticLineWriterInternals* const instance = [] {
        auto* created = new DiagnosticLineWriterInternals(gForkedChild.load());
        gInstance = created;
        std::atexit(AtExit);
        return created;
    }();
    return *instance;
}

// The crash handlers.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The actions in place before, one per fatal signal; written before the handlers are installed.
struct sigaction gPreviousActions[std::size(kFatalSignals)];
std::terminate_handler gPreviousTerminate = nullptr;
std::atomic<bool> gCrashHandlersInstalled{false};
// The thread writing the queued lines at a crash; 0 when none.
std::atomic<pid_t> gCrashWriter{0};

// Writes the queued lines on a crashing thread. A second crash of the same thread while it writes (a fault in this
// code) leaves them; a crash of another thread meanwhile waits until this one is done, since either may end the
// process as soon as it returns.
void WriteQueuedLinesAtCrash() {
    const pid_t self = gettid();
    const Clock::time_point deadline = Clock::now() + kCrashWriteTimeout;
    for (pid_t writer = 0; !gCrashWriter.compare_exchange_strong(writer, self); writer = 0) {
        if (writer == self || Clock::now() >= deadline) {
            return;
        }
        PauseBriefly();
    }
    if (auto* instance = gInstance.load()) {
        instance->WriteQueuedAtCrash(self, deadline);
    }
    gCrashWriter = 0;
}

void OnFatalSignal(int signal, siginfo_t* info, void* /*context*/) {
    const int savedErrno = errno;
    WriteQueuedLinesAtCrash();
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == signal) {
            sigaction(signal, &gPreviousActions[i], nullptr);
        }
    }
    // A fault of an instruction comes again when the handler returns, now to the previous action and with its own
    // details; a signal that was sent (kill, raise, abort) is sent again, and taken once the handler returns.
    if (info == nullptr || info->si_code <= 0) {
        raise(signal);
    }
    errno = savedErrno;
}

[[noreturn]] void OnTerminate() {
    WriteQueuedLinesAtCrash();
    if (gPreviousTerminate != nullptr) {
        gPreviousTerminate();
    }
    std::abort();
}

} // namespace

void DiagnosticLineWriter::WriteLine(std::string_view line) {
    Instance().Queue(DiagnosticText::Escaped(line), true);
}

void DiagnosticLineWriter::WriteLines(std::string_view text) {
    Instance().Queue(text, false);
}

void DiagnosticLineWriter::Drain() {
    Instance().Drain(std::nullopt);
}

bool DiagnosticLineWriter::Drain(std::chrono::milliseconds timeout) {
    return Instance().Drain(Clock::now() + timeout);
}

void DiagnosticLineWriter::InstallCrashHandlers() {
    if (gCrashHandlersInstalled.exchange(true)) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    // On the thread's alternate stack where it has one, so that a stack overflow is handled too; the other fatal
    // signals wait while the lines are written.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        sigaction(kFatalSignals[i], &action, &gPreviousActions[i]);
    }
    gPreviousTerminate = std::set_terminate(OnTerminate);
}

} // namespace Tervan
