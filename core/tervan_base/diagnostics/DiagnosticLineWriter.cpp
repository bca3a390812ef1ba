#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include "tervan_base/diagnostics/DiagnosticText.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace Tervan {
namespace {

// How long the end of the process waits for the queued lines to be written: a host that no longer reads the output
// must not keep the process from ending.
constexpr std::chrono::seconds kExitDrainTimeout{5};

std::string DroppedNote(uint64_t dropped) {
    return "diagnostic output fell behind: " + std::to_string(dropped) + " lines dropped\n";
}

class DiagnosticLineWriterInternals {
public:
    explicit DiagnosticLineWriterInternals(bool forkedChild) : mMode(forkedChild ? Mode::Direct : Mode::NotStarted) {}

    void Queue(std::string text) {
        std::unique_lock lock(mMutex);
        if (mMode == Mode::NotStarted) {
            Start();
        }
        if (mMode == Mode::Direct) {
            const uint64_t dropped = std::exchange(mDropped, 0);
            lock.unlock();
            WriteDirect(std::move(text), dropped);
            return;
        }
        const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
        // A single text larger than the byte limit still goes through when nothing waits before it.
        if (mQueue.size() >= DiagnosticLineWriter::kMaxQueuedLines ||
            (!mQueue.empty() && mQueuedBytes + text.size() > DiagnosticLineWriter::kMaxQueuedBytes)) {
            mDropped += lines;
            return;
        }
        mQueuedBytes += text.size();
        mQueue.push_back({std::move(text), std::exchange(mDropped, 0)});
        ++mQueuedCount;
        lock.unlock();
        mWork.notify_one();
    }

    // Without a deadline, waits as long as it takes.
    bool Drain(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mMutex);
        if (mMode != Mode::Threaded) {
            const uint64_t dropped = std::exchange(mDropped, 0);
            lock.unlock();
            WriteDirect({}, dropped);
            return true;
        }
        if (std::this_thread::get_id() == mThread.get_id()) {
            return false;
        }
        if (mDropped > 0) {
            mQueue.push_back({{}, std::exchange(mDropped, 0)});
            ++mQueuedCount;
            mWork.notify_one();
        }
        const uint64_t target = mQueuedCount;
        const auto written = [&] { return mWrittenCount >= target; };
        if (!deadline) {
            mWritten.wait(lock, written);
            return true;
        }
        return mWritten.wait_until(lock, *deadline, written);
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
        mQueue.clear();
        mQueuedBytes = 0;
        mDropped = 0;
        mMode = Mode::Direct;
        mMutex.unlock();
    }

private:
    struct QueuedText {
        std::string mText;       // whole lines, each with its line end; empty for a note alone
        uint64_t mDroppedBefore; // lines dropped just before this text
    };

    enum class Mode {
        NotStarted, // no line yet: the writer thread starts with the first one
        Threaded,   // the writer thread writes
        Direct,     // the caller writes: in a forked child, at the end of the process, or without a thread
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

    void Run() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mWork.wait(lock, [&] { return !mQueue.empty() || mStopping; });
            if (mQueue.empty()) {
                return;
            }
            std::deque<QueuedText> batch;
            batch.swap(mQueue);
            mQueuedBytes = 0;
            lock.unlock();
            for (QueuedText& queued : batch) {
                Write(queued);
            }
            std::cout.flush();
            if (!std::cout) {
                // A failed write loses its lines, not the later ones.
                std::cout.clear();
            }
            lock.lock();
            mWrittenCount += batch.size();
            mWritten.notify_all();
        }
    }

    static void Write(QueuedText& queued) {
        if (queued.mDroppedBefore > 0) {
            queued.mText.insert(0, DroppedNote(queued.mDroppedBefore));
        }
        std::cout.write(queued.mText.data(), static_cast<std::streamsize>(queued.mText.size()));
    }

    void WriteDirect(std::string text, uint64_t dropped) {
        std::lock_guard lock(mDirectMutex);
        QueuedText queued{std::move(text), dropped};
        Write(queued);
        std::cout.flush();
    }

    // Guards everything below but the thread object, which only Start sets and AtExit joins. A leaf lock: nothing is
    // written and nothing called while it is held.
    std::mutex mMutex;
    std::condition_variable mWork;    // the writer thread waits for lines
    std::condition_variable mWritten; // Drain waits for the writer thread's progress
    std::deque<QueuedText> mQueue;
    size_t mQueuedBytes = 0;
    uint64_t mDropped = 0;      // lines dropped since the last queued text
    uint64_t mQueuedCount = 0;  // texts queued so far
    uint64_t mWrittenCount = 0; // texts written so far
    Mode mMode;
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
    std::string text = DiagnosticText::Escaped(line);
    text += '\n';
    Instance().Queue(std::move(text));
}

void DiagnosticLineWriter::WriteLines(std::string text) {
    Instance().Queue(std::move(text));
}

void DiagnosticLineWriter::Drain() {
    Instance().Drain(std::nullopt);
}

bool DiagnosticLineWriter::Drain(std::chrono::milliseconds timeout) {
    return Instance().Drain(std::chrono::steady_clock::now() + timeout);
}

} // namespace Tervan
