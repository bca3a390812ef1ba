#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include "tervan_base/diagnostics/DiagnosticText.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace Tervan {
namespace {

// How long the end of the process waits for the queued lines to be written: a host that no longer reads the output
// must not keep the process from ending.
constexpr std::chrono::seconds kExitDrainTimeout{5};
// A batch buffer grown beyond this by a burst of lines is given back once written.
constexpr size_t kKeptBatchBytes = size_t{64} << 10;

std::string DroppedNote(uint64_t dropped) {
    return "diagnostic output fell behind: " + std::to_string(dropped) + " lines dropped\n";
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
        if (mMode == Mode::Direct) {
            const uint64_t dropped = std::exchange(mDropped, 0);
            lock.unlock();
            WriteDirect(text, lineEnd, dropped);
            return;
        }
        // A single text larger than the byte limit still goes through when nothing waits before it.
        if (mPendingTexts >= DiagnosticLineWriter::kMaxQueuedLines ||
            (mPendingTexts > 0 && mPendingBytes + bytes > DiagnosticLineWriter::kMaxQueuedBytes)) {
            mDropped += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + (lineEnd ? 1 : 0);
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
        // Only a sleeping writer thread is woken, and only once: an awake one, or one pausing after a batch, takes
        // the text with the others.
        const bool wake = mWriterState == WriterState::Sleeping;
        if (wake) {
            mWriterState = WriterState::Awake;
        }
        lock.unlock();
        if (wake) {
            mWork.notify_one();
        }
    }

    // Without a deadline, waits as long as it takes.
    bool Drain(std::optional<std::chrono::steady_clock::time_point> deadline) {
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
        const bool drained = Drain(std::chrono::steady_clock::now() + kExitDrainTimeout);
        std::unique_lock lock(mMutex);
        const bool threaded = mMode == Mode::Threaded;
        mMode = Mode::Direct;
        if (!threaded || !drained) {
            return;
        }
        mStopping = true;
        lock.unlock();
        mWork.notify_all();
        mThread.join();
    }

    // Around fork: the child gets the lock free, no queue (the parent writes those lines) and no writer thread.
    void BeforeFork() { mMutex.lock(); }
    void InParentAfterFork() { mMutex.unlock(); }
    void InChildAfterFork() {
        mPending.clear();
        mPendingBytes = 0;
        mPendingTexts = 0;
        mDropped = 0;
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
        Pausing,  // after a batch, waiting a moment for more texts to write together: no wake-up either
        Sleeping, // nothing queued: the next text wakes it
    };

    // mMutex held.
    void Start() {
        try {
            mThread = std::thread([this] { Run(); });
            mMode = Mode::Threaded;
        } catch (const std::system_error&) {
            mMode = Mode::Direct;
        }
    }

    // mMutex held. The note goes just before the next text, or alone at a drain.
    void AppendDroppedNote() {
        if (mDropped > 0) {
            mPending.append(DroppedNote(std::exchange(mDropped, 0)));
        }
    }

    // The writer thread writes what is queued, then pauses a moment so that the texts queued meanwhile go out as one
    // batch without waking it; once a pause ends with nothing queued, it sleeps until the next text. So a steady
    // stream of lines costs a wake-up per pause, not per line, and a line after a quiet spell is written at once.
    void Run() {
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
                lock.unlock();
                std::cout.write(batch.data(), static_cast<std::streamsize>(batch.size()));
                std::cout.flush();
                if (!std::cout) {
                    // A failed write loses its lines, not the later ones.
                    std::cout.clear();
                }
                batch.clear();
                if (batch.capacity() > kKeptBatchBytes) {
                    batch.shrink_to_fit();
                }
                lock.lock();
                mWrittenCount += texts;
                mWritten.notify_all();
                if (mDrainers == 0 && !mStopping) {
                    mWriterState = WriterState::Pausing;
                    mWork.wait_for(lock, DiagnosticLineWriter::kBatchPause, [&] { return mDrainers > 0 || mStopping; });
                    mWriterState = WriterState::Awake;
                }
            }
            if (mStopping) {
                return;
            }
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

    // Guards everything below but the thread object, which only Start sets and AtExit joins. A leaf lock: nothing is
    // written and nothing called while it is held.
    std::mutex mMutex;
    std::condition_variable mWork;    // the writer thread sleeps or pauses on it
    std::condition_variable mWritten; // Drain waits for the writer thread's progress
    std::string mPending;             // the queued texts, whole lines, in order
    size_t mPendingBytes = 0;         // their bytes, the notes of dropped lines left out
    uint64_t mPendingTexts = 0;       // the texts (and lone notes) in mPending
    uint64_t mDropped = 0;            // lines dropped since the last queued text
    uint64_t mQueuedCount = 0;        // texts queued so far
    uint64_t mWrittenCount = 0;       // texts written so far
    uint64_t mDrainers = 0;           // threads waiting in Drain: the writer thread does not pause for them
    Mode mMode;
    WriterState mWriterState = WriterState::Awake;
    bool mStopping = false; // the writer thread ends once the queue is empty
    std::thread mThread;    // joined at exit, unless stuck on the output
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
    return Instance().Drain(std::chrono::steady_clock::now() + timeout);
}

} // namespace Tervan
