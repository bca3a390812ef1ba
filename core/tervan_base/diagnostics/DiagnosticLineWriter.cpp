#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/diagnostics/detail/CrashBacklog.h"
#include "tervan_base/diagnostics/detail/StandardOutput.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <vector>

namespace Tervan {
namespace {

using Clock = std::chrono::steady_clock;
using Detail::BoundedStandardOutput;
using Detail::CrashBacklog;
using Detail::DroppedNoteAt;
using Detail::kDroppedNoteEnd;
using Detail::kDroppedNoteStart;
using Detail::kFinishLineTime;
using Detail::LinesEndingIn;
using Detail::PauseBriefly;

// How long the output may refuse bytes at the end of the process, the time it refused them before counted in, and so
// the longest the end waits for the queued lines to be written: a host that no longer reads the output must not keep
// the process from ending.
constexpr std::chrono::seconds kExitDrainTimeout{5};
// The last part of the end's bound, kept for the rest of a line the output has taken part of, its last note of dropped
// lines and a failed assertion's line: the writer thread stops writing the queue that long before the end's deadline,
// its waits for the output ending then. An end with less of its bound left (the output refused bytes for most or all
// of it before) still waits this long for the writer thread to try its note, which then goes into the room the output
// keeps at once or not at all: the note depends on that room, not on how soon a busy machine runs the writer thread.
constexpr std::chrono::milliseconds kLastNoteTime{500};
static_assert(kFinishLineTime < kLastNoteTime, "the rest of kLastNoteTime is the note's");
// A batch buffer grown beyond this by a burst of lines is given back once written.
constexpr size_t kKeptBatchBytes = size_t{64} << 10;
// Into a buffer put in the place of std::cout's (a test's), the writer thread writes a batch in pieces of about this
// size, cut at line ends, and counts each piece as written. Into standard output itself it counts each write that
// takes bytes.
constexpr size_t kWritePieceBytes = size_t{64} << 10;
// A pause of the writer thread ends as soon as this much is queued, so that a burst finds it at work.
constexpr uint64_t kEarlyWakeTexts = 1024;
constexpr size_t kEarlyWakeBytes = size_t{256} << 10;
// At a crash: how long the queued lines may take in all to reach an output that is slow to take them, and, within
// that, how long the queue's lock is tried before the lines are read without it. A thread that runs holds that lock
// for microseconds; one that holds it longer has crashed (perhaps the crashing thread itself) or is stopped.
constexpr std::chrono::seconds kCrashWriteTimeout{2};
constexpr std::chrono::milliseconds kCrashLockWait{100};

// When the paths of the crash being handled give up on the output (steady clock ticks), 0 while there is none: the
// paths one crash takes (std::terminate, then its SIGABRT; a failed assertion, then std::terminate) wait for an output
// that takes nothing once in all, not once each.
std::atomic<Clock::rep> gCrashDeadline{0};

// The crash's deadline: the one set by an earlier path of the same crash, or kCrashWriteTimeout from now.
Clock::time_point CrashDeadline() {
    Clock::rep set = 0;
    const Clock::rep fresh = (Clock::now() + kCrashWriteTimeout).time_since_epoch().count();
    return Clock::time_point(Clock::duration(gCrashDeadline.compare_exchange_strong(set, fresh) ? fresh : set));
}

std::string DroppedNote(uint64_t dropped) {
    return std::string(kDroppedNoteStart) + std::to_string(dropped) + std::string(kDroppedNoteEnd);
}

// The lines of a queued text that the output took whole, counted as it takes them: a note of dropped lines counts as
// the lines it counts. So what a cut leaves is known at once, without reading what is left.
class TakenLines {
public:
    TakenLines(std::string_view text, const std::vector<DroppedNoteAt>& notes) : mText(text), mNotes(notes) {}

    // The output has taken the text up to `done`.
    void TakenUpTo(size_t done) {
        mLines += static_cast<uint64_t>(std::count(mText.begin() + static_cast<ptrdiff_t>(mCounted),
                                                   mText.begin() + static_cast<ptrdiff_t>(done), '\n'));
        for (; mNextNote < mNotes.size() && mNotes[mNextNote].mEnd <= done; ++mNextNote) {
            mLines += mNotes[mNextNote].mLines - 1;
        }
        mCounted = done;
    }
    uint64_t Lines() const { return mLines; }

private:
    std::string_view mText;
    const std::vector<DroppedNoteAt>& mNotes;
    size_t mCounted = 0;
    size_t mNextNote = 0;
    uint64_t mLines = 0;
};

uint64_t LinesIn(std::string_view text, bool lineEnd) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + (lineEnd ? 1 : 0);
}

class DiagnosticLineWriterInternals {
public:
    explicit DiagnosticLineWriterInternals(bool forkedChild) : mMode(forkedChild ? Mode::Direct : Mode::NotStarted) {}

    // Queues `text` and, when `lineEnd`, a line end after it.
    void Queue(std::string_view text, bool lineEnd) {
        const size_t bytes = text.size() + (lineEnd ? 1 : 0);
        // Counted before the lock: threads that drop long texts while the queue is full hold it only a moment, and
        // the writer thread gets it.
        const uint64_t lines = LinesIn(text, lineEnd);
        std::unique_lock lock(mMutex);
        if (mMode == Mode::NotStarted) {
            Start();
        }
        // A full queue drops the text at once: a thread that writes a line never waits for the output.
        if (mMode == Mode::Threaded && !Fits(bytes)) {
            mDropped += lines;
            return;
        }
        if (mMode != Mode::Threaded) {
            WriteAtOnce(lock, text, lineEnd);
            return;
        }
        AppendDroppedNote();
        mPending.append(text);
        if (lineEnd) {
            mPending.push_back('\n');
        }
        mPendingLines += lines;
        mPendingBytes += bytes;
        ++mPendingTexts;
        ++mQueuedCount;
        // Only a sleeping writer thread is woken, or a pausing one once the queue grows long, and only once: an awake
        // one takes the text with the others.
        const bool wake =
            mWriterState == WriterState::Sleeping || (mWriterState == WriterState::Pausing && PastEarlyWake());
        if (wake) {
            mWriterState = WriterState::Awake;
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
            WriteAtOnce(lock, {}, false);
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
    // bounds, the writer thread ends, and later lines are written at once, within bounds as well. The bound is
    // kExitDrainTimeout of the output refusing bytes, the time it refused them before the end counted in: an output
    // known to have taken nothing for that long gets no wait at all, only one try of the end's last note. A writer
    // thread stuck on an output that nobody reads is left to the end of the process, and the output gets nothing more:
    // the end of the process never waits on it again. Then what other code left in the runtime's buffers of standard
    // output is written within the same bound, so that the runtime's flush of them, which comes after this, never
    // waits on the output for good; an output given up on gets none of it.
    void AtExit() {
        std::unique_lock lock(mMutex);
        const bool onWriterThread = mMode == Mode::Threaded && std::this_thread::get_id() == mThread.get_id();
        if (mMode != Mode::Threaded || onWriterThread) {
            mMode = Mode::Ending;
        }
        if (onWriterThread) {
            return;
        }
        const auto refused = std::chrono::milliseconds(mRefusedMs.load());
        const Clock::time_point deadline =
            Clock::now() + std::max<Clock::duration>(kExitDrainTimeout - refused, Clock::duration{0});
        bool outputKept = true;
        if (mMode == Mode::Ending) {
            // The note of lines dropped before, if any.
            WriteAtOnce(lock, {}, false);
            lock.lock();
            outputKept = !mOutputGivenUp;
            lock.unlock();
        } else {
            outputKept = EndWriterThread(lock, deadline, {});
            const bool ended = mEndWritten;
            lock.unlock();
            if (ended) {
                mThread.join();
            }
        }
        // Text left in those buffers by an output given up on, or that does not take it, would make their flush wait
        // on the output, as would a thread stuck in a printf to it, which holds stdout's lock: standard output is
        // pointed nowhere, and a thread that holds the lock past the bound is not waited for. One that holds it only
        // for a moment (its printf now goes nowhere) is.
        if (!outputKept || !Detail::WriteWhatTheRuntimeHolds(deadline)) {
            Detail::LeaveTheRuntimeNothingToWaitFor(
                std::max(deadline, Clock::now() + DiagnosticLineWriter::kStuckOutputTimeout));
        }
    }

    // At the end of the process (a failed assertion): the queued lines, then `text` and a line end, by `deadline`.
    void WriteLast(std::string_view text, Clock::time_point deadline) {
        std::string line(text);
        line.push_back('\n');
        std::unique_lock lock(mMutex);
        if (mMode != Mode::Threaded) {
            WriteAtOnce(lock, line, false, deadline);
            return;
        }
        if (std::this_thread::get_id() != mThread.get_id()) {
            EndWriterThread(lock, deadline, line);
            return;
        }
        // On the writer thread itself (a stream buffer's code): nothing else writes the queue; the line goes at once.
        lock.unlock();
        std::lock_guard directLock(mDirectMutex);
        WriteEnding(line, deadline);
    }

    // At a crash, on the crashing thread `self`, perhaps in a signal handler: writes what is queued straight to
    // standard output, the rest of the batch the writer thread is writing first, without allocating (see
    // CrashBacklog). Called by one thread at a time.
    void WriteQueuedAtCrash(pid_t self, Clock::time_point deadline) {
        BoundedStandardOutput output;
        bool locked = false;
        for (const auto lockDeadline = std::min(Clock::now() + kCrashLockWait, deadline);
             !(locked = mMutex.try_lock());) {
            if (Clock::now() >= lockDeadline) {
                break;
            }
            PauseBriefly();
        }
        // With the lock, the writer thread takes no batch; without it, the crashing thread (or a stopped one) was
        // inside the short work done under it, which leaves the queue whole but for a few instructions: it is
        // written as it is. The writer thread writes no more of its batch: the rest is written here, from where its
        // last write that returned ended. A write of the writer thread's own cut short by its crash may so appear
        // twice, rather than not at all. A write that does not return (standard output's own description, blocking)
        // leaves nothing to do.
        if (self == mWriterThread.load()) {
            mTurn.Stop();
        } else if (!mTurn.TakeOver(deadline)) {
            if (locked) {
                mMutex.unlock();
            }
            return;
        }
        CrashBacklog::Part inFlight;
        bool midLine = false;
        if (mInFlightSize > 0) {
            const size_t done = std::min(mInFlightDone.load(), mInFlightSize);
            inFlight = {mInFlightData, done, mInFlightSize, mInFlightNotes, mInFlightLines - mInFlightTaken.load()};
            midLine = done > 0 && mInFlightData[done - 1] != '\n';
        }
        CrashBacklog::Part queued{mPending.data(), 0, mPending.size(), &mPendingNotes, mPendingLines};
        if (!locked) {
            // Without the lock, the queue is left as it is: what was written of it is remembered instead, and its
            // lines are counted here.
            if (mPending.data() == mWrittenLocklessData && mPending.size() >= mWrittenLocklessSize) {
                queued.mBegin = mWrittenLocklessSize;
            }
            queued.mLines = LinesEndingIn(queued.mText, queued.mBegin, queued.mEnd, queued.mNotes);
        }
        CrashBacklog(inFlight, queued).Write(output, locked ? mDropped : 0, midLine, deadline);
        // Written or counted once: a later crash path (std::terminate, then SIGABRT) finds nothing left.
        mInFlightDone.store(mInFlightSize);
        if (!locked) {
            mWrittenLocklessData = mPending.data();
            mWrittenLocklessSize = mPending.size();
            return;
        }
        mWrittenCount += std::exchange(mPendingTexts, 0);
        mPendingLines = 0;
        mPendingBytes = 0;
        mPending.clear();
        mPendingNotes.clear();
        mDropped = 0;
        mMutex.unlock();
    }

    // Around fork: the child gets the lock free, no queue (the parent writes those lines) and no writer thread.
    void BeforeFork() { mMutex.lock(); }
    void InParentAfterFork() { mMutex.unlock(); }
    void InChildAfterFork() {
        mStopping = false;
        mLastLines.clear();
        mEndWritten = false;
        mPending.clear();
        mPendingNotes.clear();
        mPendingLines = 0;
        mPendingBytes = 0;
        mPendingTexts = 0;
        mDropped = 0;
        mInFlightData = nullptr;
        mInFlightSize = 0;
        mInFlightNotes = nullptr;
        mInFlightLines = 0;
        mInFlightTaken = 0;
        mInFlightDone = 0;
        mWriterThread = 0;
        mMode = Mode::Direct;
        if (mWake >= 0) {
            close(mWake);
            mWake = -1;
        }
        mMutex.unlock();
    }

private:
    enum class Mode {
        NotStarted, // no line yet: the writer thread starts with the first one
        Threaded,   // the writer thread writes
        Direct,     // the caller writes, as long as it takes: in a forked child, or without a thread
        Ending,     // the end of the process, the writer thread ending, ended or left: the caller writes (once the
                    // writer thread's last lines are out), waiting for the output at most kStuckOutputTimeout
    };

    enum class WriterState {
        Awake,    // writing, or about to look at the queue: a new text needs no wake-up
        Pausing,  // after a batch, waiting a moment for more texts to write together: woken once the queue grows long
        Sleeping, // nothing queued: the next text wakes it
    };

    // mMutex held.
    void Start() {
        // Without it, a writer thread waiting for room learns of the end of the process only once its wait ends.
        mWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        try {
            mThread = std::thread([this] { Run(); });
            mMode = Mode::Threaded;
        } catch (const std::system_error&) {
            mMode = Mode::Direct;
        }
    }

    // mMutex held. Whether a text of `bytes` bytes fits in the queue, which holds what the writer thread has yet to
    // write of its batch as well; a single text larger than the limit still does when nothing waits before it.
    bool Fits(size_t bytes) const {
        const size_t inFlight = mInFlightSize - std::min(mInFlightDone.load(), mInFlightSize);
        const size_t queued = mPendingBytes + inFlight;
        return (mPendingTexts == 0 && inFlight == 0) || queued + bytes <= DiagnosticLineWriter::kMaxQueuedBytes;
    }

    // mMutex held.
    bool PastEarlyWake() const { return mPendingTexts >= kEarlyWakeTexts || mPendingBytes >= kEarlyWakeBytes; }

    // mMutex held. The writer thread has written every text queued before the end of the process began.
    bool EndReached() const { return mStopping && mWrittenCount >= mEndTarget; }

    // mMutex held by `lock`, in Threaded mode, not on the writer thread. Has the writer thread end: it writes what was
    // queued before the call, then `lastLines` (a failed assertion's line), all by `deadline`. What it cannot write of
    // the queue by kLastNoteTime before the deadline, and what was queued meanwhile, it counts with the lines dropped
    // before in one last note of dropped lines, written before `lastLines`: the reader still learns of every line.
    // Waits until `deadline`, or for kLastNoteTime when that is later, at most. Returns false when the output was given
    // up on: it did not take those last lines in time, or the writer thread did not end by then.
    bool EndWriterThread(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, std::string_view lastLines) {
        const Clock::time_point noteTried = Clock::now() + kLastNoteTime;
        if (!mStopping) {
            mStopping = true;
            mEndTarget = mQueuedCount;
            mEndDeadline = deadline;
            mGiveUpAt = std::max(Clock::now(), deadline - kLastNoteTime).time_since_epoch().count();
        }
        mLastLines.append(lastLines);
        lock.unlock();
        mWork.notify_one();
        // A writer thread waiting for room gives the queue up in time, however little of the bound is left.
        if (mWake >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(mWake, &one, sizeof one);
        }
        lock.lock();
        if (mEnded.wait_until(lock, std::max(deadline, noteTried), [&] { return mEndWritten; })) {
            return !mOutputGivenUp;
        }
        // Stuck on an output that takes nothing, or not run: the writer thread is left to the end of the process,
        // and callers write at once, to an output given up on.
        mMode = Mode::Ending;
        mOutputGivenUp = true;
        return false;
    }

    // The writer thread, no lock held, at the end of the process: whether it goes on writing the queue. Past the
    // moment it gives the queue up, it goes on only to finish a line the output has taken part of (`midLine`), for
    // kFinishLineTime at most.
    bool GoOn(bool midLine = false) {
        if (!mWriterGaveUp) {
            const Clock::duration past = Clock::now().time_since_epoch() - Clock::duration(mGiveUpAt.load());
            if (past < Clock::duration::zero() || (midLine && past < kFinishLineTime)) {
                return true;
            }
        }
        mWriterGaveUp = true;
        return false;
    }

    // The writer thread, no lock held: when GoOn may next change its answer, so that a wait for the output ends then.
    Clock::time_point GoOnUntil() const {
        const Clock::time_point giveUp{Clock::duration(mGiveUpAt.load())};
        return Clock::now() < giveUp ? giveUp : giveUp + kFinishLineTime;
    }

    // mMutex held. The note goes just before the next text, or alone at a drain.
    void AppendDroppedNote() {
        if (mDropped > 0) {
            mPending.append(DroppedNote(mDropped));
            mPendingNotes.push_back(DroppedNoteAt{mPending.size(), mDropped});
            mPendingLines += std::exchange(mDropped, 0);
        }
    }

    // The writer thread writes what is queued, then pauses a moment so that the texts queued meanwhile go out as one
    // batch without waking it; once a pause ends with nothing queued, it sleeps until the next text. So a steady
    // stream of lines costs a wake-up per pause, not per line, and a line after a quiet spell is written at once. A
    // pause ends early when the queue grows long, so that a burst finds the writer thread at work. At the end of the
    // process it writes what is queued and ends.
    void Run() {
        const AlternateSignalStack signalStack;
        mWriterThread = gettid();
        std::unique_lock lock(mMutex);
        std::string batch;
        std::vector<DroppedNoteAt> batchNotes;
        for (;;) {
            mWriterState = WriterState::Sleeping;
            mWork.wait(lock, [&] { return mPendingTexts > 0 || mStopping; });
            mWriterState = WriterState::Awake;
            // At the end, only the texts queued before it: the end does not wait for lines that keep coming.
            while (mPendingTexts > 0 && !EndReached()) {
                const uint64_t lost = WriteQueue(lock, batch, batchNotes);
                batch.clear();
                batchNotes.clear();
                if (batch.capacity() > kKeptBatchBytes) {
                    batch.shrink_to_fit();
                }
                // Lines an output that failed or is gone did not take are counted as dropped, and told of with the
                // next line.
                mDropped += lost;
                if (mWriterGaveUp) {
                    break;
                }
                if (mDrainers == 0 && !mStopping && !PastEarlyWake()) {
                    mWriterState = WriterState::Pausing;
                    mWork.wait_for(lock, DiagnosticLineWriter::kBatchPause,
                                   [&] { return mDrainers > 0 || mStopping || PastEarlyWake(); });
                    mWriterState = WriterState::Awake;
                }
            }
            if (mStopping) {
                lock.unlock();
                WriteTheEnd();
                return;
            }
        }
    }

    // The writer thread, mMutex held by `lock`: takes the queue into `batch` and `notes` (both empty) and writes it
    // without the lock, as the batch in flight. Returns the lines an output that failed did not take.
    uint64_t WriteQueue(std::unique_lock<std::mutex>& lock, std::string& batch, std::vector<DroppedNoteAt>& notes) {
        const uint64_t texts = std::exchange(mPendingTexts, 0);
        const uint64_t lines = std::exchange(mPendingLines, 0);
        mPendingBytes = 0;
        batch.swap(mPending);
        notes.swap(mPendingNotes);
        mInFlightData = batch.data();
        mInFlightSize = batch.size();
        mInFlightNotes = &notes;
        mInFlightLines = lines;
        mInFlightTaken = 0;
        mInFlightDone = 0;
        // Under the lock: a crash that takes over the batch does so after this.
        const uint64_t takeovers = mTurn.Takeovers();
        lock.unlock();
        const uint64_t lost = WriteBatch(batch, notes, lines, takeovers);
        lock.lock();
        // Under the lock, so that a crash on another thread can still read the batch while it holds it.
        mInFlightData = nullptr;
        mInFlightSize = 0;
        mInFlightNotes = nullptr;
        mWrittenCount += texts;
        mWritten.notify_all();
        return lost;
    }

    // The writer thread at the end of the process, no lock held: writes what was queued since the end began, unless
    // the queue was given up on, then, by the end's deadline, one note that counts every line dropped or given up on
    // and the failed assertion's line, if any. Callers write at once from then on, their lines after these.
    void WriteTheEnd() {
        std::unique_lock directLock(mDirectMutex);
        std::unique_lock lock(mMutex);
        if (mMode != Mode::Threaded) {
            // The end stopped waiting for this thread.
            return;
        }
        mMode = Mode::Ending;
        std::string rest;
        std::vector<DroppedNoteAt> restNotes;
        // Once the queue is given up on, this writes nothing and counts it all.
        const uint64_t lost = WriteQueue(lock, rest, restNotes);
        const uint64_t dropped = std::exchange(mDropped, 0) + lost;
        std::string last;
        if (dropped > 0) {
            // On a line of its own, after a line the output took only part of.
            if (mMidLine) {
                last.push_back('\n');
            }
            last += DroppedNote(dropped);
        }
        last += mLastLines;
        const Clock::time_point deadline = mEndDeadline;
        lock.unlock();
        const bool written = last.empty() || WriteEnding(last, deadline);
        lock.lock();
        if (!written) {
            mOutputGivenUp = true;
            mDropped += dropped + LinesIn(mLastLines, false);
        }
        mEndWritten = true;
        lock.unlock();
        directLock.unlock();
        mEnded.notify_all();
    }

    // At the end of the process, mDirectMutex held: writes `text` by `deadline`; whether the output took it all.
    bool WriteEnding(std::string_view text, Clock::time_point deadline) {
        if (Detail::CoutWritesStandardOutput()) {
            return WriteEndingLines(text, deadline) == text.size();
        }
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.flush();
        const bool written = static_cast<bool>(std::cout);
        std::cout.clear();
        return written;
    }

    // At the end of the process, mDirectMutex held: writes `text`, whole lines, to standard output by `deadline`, on a
    // line of its own after a line an earlier call left unfinished; a line the deadline cuts short is ended at once if
    // the output has room, or else before the next text. Returns how much of `text` the output took.
    size_t WriteEndingLines(std::string_view text, Clock::time_point deadline) {
        BoundedStandardOutput output;
        if (mEndingMidLine) {
            if (output.WriteUpTo("\n", deadline) == 0) {
                return 0;
            }
            mEndingMidLine = false;
        }
        const size_t written = output.WriteUpTo(text, deadline);
        mEndingMidLine = written > 0 && text[written - 1] != '\n' && !output.EndLineAtOnce();
        return written;
    }

    // The writer thread, mMutex not held: writes `batch`, its notes of dropped lines at `notes`, `lines` lines in all
    // (a note counting as the lines it counts), counting progress as it goes, unless a crash takes it over (since
    // `takeovers`). Returns the lines the output did not take whole: those an output that failed did not take, and at
    // the end of the process those given up on; none once a crash has taken the batch over, which writes or counts
    // the rest itself.
    uint64_t WriteBatch(const std::string& batch,
                        const std::vector<DroppedNoteAt>& notes,
                        uint64_t lines,
                        uint64_t takeovers) {
        TakenLines taken(batch, notes);
        if (Detail::CoutWritesStandardOutput()) {
            // An output that is slow is waited for, however slowly it takes bytes; the time it refuses them is kept for
            // the end of the process. One that fails (a pipe nobody reads any more) loses the rest of the batch, not
            // the later ones, which find out for themselves without waiting.
            // At the end of the process, once the queue is given up on, nothing more of it is written: the output's
            // reader gets the lines up to there, none after a gap, and the end's note counts the rest.
            size_t written = 0;
            bool midLine = false;
            if (GoOn()) {
                written = BoundedStandardOutput().WriteAll(
                    batch,
                    [&](size_t done) {
                        taken.TakenUpTo(done);
                        mInFlightTaken.store(taken.Lines());
                        mInFlightDone.store(done);
                        mRefusedMs.store(0);
                        midLine = batch[done - 1] != '\n';
                        return GoOn(midLine);
                    },
                    [&](std::chrono::milliseconds refused) {
                        mRefusedMs.store(refused.count());
                        return GoOn(midLine);
                    },
                    &mTurn, takeovers, [&] { return GoOnUntil(); }, mWake);
            }
            if (written > 0) {
                mMidLine = batch[written - 1] != '\n';
            }
            if (written == batch.size() || mTurn.TakenOverSince(takeovers)) {
                return 0;
            }
            // A crash meanwhile waits for no more of it.
            mInFlightDone.store(batch.size());
            return lines - taken.Lines();
        }
        // Into a stream buffer, in pieces cut at line ends, each flushed and counted as progress.
        uint64_t lost = 0;
        size_t begin = 0;
        while (begin < batch.size()) {
            if (!GoOn()) {
                mInFlightDone.store(batch.size());
                break;
            }
            size_t end = batch.size();
            if (end - begin > kWritePieceBytes) {
                const size_t lastLineEnd = batch.rfind('\n', begin + kWritePieceBytes - 1);
                // A line longer than a piece is written whole.
                const size_t cut = lastLineEnd != std::string::npos && lastLineEnd >= begin
                                       ? lastLineEnd
                                       : batch.find('\n', begin + kWritePieceBytes);
                end = cut == std::string::npos ? batch.size() : cut + 1;
            }
            if (!mTurn.Begin(takeovers)) {
                return 0;
            }
            std::cout.write(batch.data() + begin, static_cast<std::streamsize>(end - begin));
            std::cout.flush();
            const uint64_t before = taken.Lines();
            taken.TakenUpTo(end);
            if (!std::cout) {
                // A failed write loses its lines, not the later ones.
                std::cout.clear();
                lost += taken.Lines() - before;
            }
            begin = end;
            mInFlightTaken.store(taken.Lines());
            mInFlightDone.store(begin);
            mTurn.End();
        }
        return lines - taken.Lines() + lost;
    }

    // mMutex held by `lock`, which this releases; not in Threaded mode. Writes the note of lines dropped before, if
    // any, and `text` at once; in Ending mode, or given `deadline` (a failed assertion's line), waiting for standard
    // output only until then.
    void WriteAtOnce(std::unique_lock<std::mutex>& lock,
                     std::string_view text,
                     bool lineEnd,
                     std::optional<Clock::time_point> deadline = std::nullopt) {
        const Mode mode = mMode;
        if (mode == Mode::Ending && mOutputGivenUp) {
            mDropped += LinesIn(text, lineEnd);
            return;
        }
        const uint64_t dropped = std::exchange(mDropped, 0);
        lock.unlock();
        if (dropped == 0 && text.empty() && !lineEnd) {
            return;
        }
        std::string all = dropped > 0 ? DroppedNote(dropped) : std::string();
        all.append(text);
        if (lineEnd) {
            all.push_back('\n');
        }
        std::lock_guard directLock(mDirectMutex);
        if ((mode == Mode::Ending || deadline) && Detail::CoutWritesStandardOutput()) {
            const size_t written =
                mOutputGivenUp.load()
                    ? 0
                    : WriteEndingLines(all,
                                       deadline.value_or(Clock::now() + DiagnosticLineWriter::kStuckOutputTimeout));
            if (written == all.size()) {
                return;
            }
            // The lines the output did not take whole are counted by the next note (the note first in `all` counts as
            // the lines it counts). An output that took none of them in that time gets no more lines; one that took
            // part of them is not given up on.
            uint64_t whole =
                static_cast<uint64_t>(std::count(all.begin(), all.begin() + static_cast<ptrdiff_t>(written), '\n'));
            if (dropped > 0 && whole > 0) {
                whole += dropped - 1;
            }
            lock.lock();
            mDropped += dropped + LinesIn(text, lineEnd) - whole;
            if (written == 0) {
                mOutputGivenUp = true;
            }
            lock.unlock();
            return;
        }
        std::cout.write(all.data(), static_cast<std::streamsize>(all.size()));
        std::cout.flush();
    }

    // Guards the members below up to mInFlightLines, but the thread object, which only Start sets and AtExit joins. The
    // last lock (mDirectMutex may be held when it is taken): nothing is written and nothing called while it is held,
    // except by a crashing thread that writes the queue out.
    std::mutex mMutex;
    std::condition_variable mWork;            // the writer thread sleeps or pauses on it
    std::condition_variable mWritten;         // Drain waits for the writer thread's progress
    std::condition_variable mEnded;           // the end of the process waits for the writer thread to end
    std::string mPending;                     // the queued texts, whole lines, in order
    std::vector<DroppedNoteAt> mPendingNotes; // the notes of dropped lines in mPending
    size_t mPendingBytes = 0;                 // their bytes, the notes of dropped lines left out
    uint64_t mPendingLines = 0;               // their lines, each note of dropped lines counting as the lines it counts
    uint64_t mPendingTexts = 0;               // the texts (and lone notes) in mPending
    uint64_t mDropped = 0;                    // lines dropped since the last queued text
    uint64_t mQueuedCount = 0;                // texts queued so far
    uint64_t mWrittenCount = 0;               // texts written (or lost to a failed output) so far
    uint64_t mDrainers = 0;                   // threads waiting in Drain: the writer thread does not pause for them
    Mode mMode;
    WriterState mWriterState = WriterState::Awake;
    // At the end of the process: the writer thread ends once it has written the first mEndTarget texts, then writes
    // mLastLines (a failed assertion's) by mEndDeadline, and sets mEndWritten.
    bool mStopping = false;
    uint64_t mEndTarget = 0;
    Clock::time_point mEndDeadline;
    std::string mLastLines;
    bool mEndWritten = false;
    std::thread mThread; // joined at exit, unless stuck on the output
    // The batch the writer thread is writing, with its notes of dropped lines, for a crash meanwhile.
    const char* mInFlightData = nullptr;
    size_t mInFlightSize = 0;
    const std::vector<DroppedNoteAt>* mInFlightNotes = nullptr;
    uint64_t mInFlightLines = 0; // a note counting as the lines it counts
    // At the end of the process, an output that took nothing within its bound: no more lines are written to it. Set
    // under mMutex, read under either lock.
    std::atomic<bool> mOutputGivenUp{false};
    // Where the writer thread's batch is written up to, and the lines written whole by then, set after each write
    // without the lock.
    std::atomic<size_t> mInFlightDone{0};
    std::atomic<uint64_t> mInFlightTaken{0};
    // Held by the writer thread around each write of its batch, for a crash to take the batch over.
    Detail::WriteTurn mTurn;
    // Ends the writer thread's wait for room when the end of the process begins (an eventfd, set by Start; -1 when
    // there is none).
    int mWake = -1;
    // How long the output has refused bytes since it last took some, in the writer thread's waits for it (ms).
    std::atomic<int64_t> mRefusedMs{0};
    // When the writer thread gives up on the queue (steady clock ticks): set at the end of the process.
    std::atomic<Clock::rep> mGiveUpAt{Clock::time_point::max().time_since_epoch().count()};
    // The writer thread gave up on the queue at the end of the process.
    std::atomic<bool> mWriterGaveUp{false};
    // The writer thread's last write to standard output ended inside a line (only the writer thread uses it).
    bool mMidLine = false;
    std::atomic<pid_t> mWriterThread{0}; // the writer thread's id, for a crash on it
    // What a crash that could not take the lock has written of mPending (only the crashing thread uses these).
    const char* mWrittenLocklessData = nullptr;
    size_t mWrittenLocklessSize = 0;
    // Keeps the lines of callers that write at once whole and in order. Taken without mMutex, or before it (at the
    // end of the process, to count lines an output did not take).
    std::mutex mDirectMutex;
    // Guarded by mDirectMutex: a line written at the end of the process was cut short, without its line end.
    bool mEndingMidLine = false;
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

// The end of a process that never wrote a line, which has no writer and so no end of its own: what other code left in
// the runtime's buffers of standard output is written within the end's bound all the same, so that the runtime's flush
// of them never waits for good on an output that takes nothing.
void AtExitWithoutLines() {
    const Clock::time_point deadline = Clock::now() + kExitDrainTimeout;
    if (gInstance.load() == nullptr && !Detail::WriteWhatTheRuntimeHolds(deadline)) {
        Detail::LeaveTheRuntimeNothingToWaitFor(deadline);
    }
}

// Registered when the library is loaded, for exit and for quick_exit alike. The writer's own end is registered with the
// first line, and so runs before this, after every exit handler registered after it.
[[maybe_unused]] const int kExitHandler = std::atexit(AtExitWithoutLines);
[[maybe_unused]] const int kQuickExitHandler = std::at_quick_exit(AtExitWithoutLines);

// Never destroyed: threads may still write lines while the process ends. Its writer thread ends at exit.
DiagnosticLineWriterInternals& Instance() {
    static DiagnosticLineWriterInternals* const instance = [] {
        auto* created = new DiagnosticLineWriterInternals(gForkedChild.load());
        gInstance = created;
        std::atexit(AtExit);
        std::at_quick_exit(AtExit);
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
    const Clock::time_point deadline = CrashDeadline();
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

const struct sigaction& PreviousAction(int signal) {
    size_t i = 0;
    while (kFatalSignals[i] != signal) {
        ++i;
    }
    return gPreviousActions[i];
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    WriteQueuedLinesAtCrash();
    const struct sigaction& previous = PreviousAction(signal);
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // A fault of an instruction comes again when the handler returns, now to the previous action and with its own
        // details; a signal that was sent (kill, raise, abort) is sent again, and taken once the handler returns.
        sigaction(signal, &previous, nullptr);
        if (info == nullptr || info->si_code <= 0) {
            raise(signal);
        }
        errno = savedErrno;
        return;
    }
    // A handler of the host program's own is run here, as the signal would have run it, with ours still in place: one
    // that returns has recovered (or has set another action for the fault that comes again, such as the default one).
    if ((previous.sa_flags & SA_RESETHAND) != 0) {
        struct sigaction reset {};
        reset.sa_handler = SIG_DFL;
        sigemptyset(&reset.sa_mask);
        sigaction(signal, &reset, nullptr);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &mask);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, info, context);
    } else {
        previous.sa_handler(signal);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    // Where it left ours in place, the next crash is handled by ours again, with a bound of its own.
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
        now.sa_sigaction == OnFatalSignal) {
        gCrashDeadline = 0;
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

void DiagnosticLineWriter::WriteLastLine(std::string_view line, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    Instance().WriteLast(DiagnosticText::Escaped(line), deadline);
    // The crash handlers that may follow (std::terminate, SIGABRT) wait for the output no longer.
    Clock::rep none = 0;
    gCrashDeadline.compare_exchange_strong(none, deadline.time_since_epoch().count());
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
