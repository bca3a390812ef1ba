// The executor and the internals of the three kinds of work it runs. The handles' internals live here, beside the
// queue, because passes and cancellable wrappers are queue entries of this executor.

#include "tervan_base/tasks/TaskExecutor.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/sync/CpuRelax.h"
#include "tervan_base/sync/RankedMutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Tervan::Tasks {

namespace {

// Writes one diagnostic line for the exception being handled. Called from a catch block on a worker; never throws,
// so a failing task can never end its worker.
void LogEscapedException(std::string_view what) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& exception) {
            TERVAN_LOG(std::string(what) + " threw an exception: " + exception.what());
        } catch (...) {
            TERVAN_LOG(std::string(what) + " threw an unknown exception");
        }
    } catch (...) {
        // Nothing more can be reported.
    }
}

} // namespace

namespace Detail {

class RepeatableTaskHandleInternals;

// One queue entry: a one-shot function, or a pass of a repeatable task. A pass is kept as its task, so queueing a pass
// allocates nothing.
struct QueueEntry {
    std::function<void()> mTask;
    std::shared_ptr<RepeatableTaskHandleInternals> mPass;
    int32_t mPriority = 0;
    uint64_t mSequence = 0;
};

// Heap order: `a` ranks below `b` when its priority is lower or, at equal priority, when it was submitted later, so the
// top is the highest priority submitted first.
struct RanksBelow {
    bool operator()(const QueueEntry& a, const QueueEntry& b) const noexcept {
        return a.mPriority < b.mPriority || (a.mPriority == b.mPriority && a.mSequence > b.mSequence);
    }
};

class TaskExecutorInternals {
public:
    // Starts the workers; each holds `self`, so the internals outlive a worker that had to be detached.
    void Start(size_t threadCount, const std::shared_ptr<TaskExecutorInternals>& self);

    // Queues a one-shot function (`pass` empty) or a pass of a repeatable task (`task` empty).
    void Submit(std::function<void()> task, std::shared_ptr<RepeatableTaskHandleInternals> pass, int32_t priority);

    // Whether a worker that has just run a pass of `priority` may run that task's next pass at once instead of queueing
    // it: nothing of the same or a higher priority waits (so the next pass would be taken first anyway), and the pool
    // is not stopping. The caller holds the task's mutex.
    bool MayContinue(int32_t priority);

    // Stops taking entries, drops the queued ones and joins the workers (detaching the calling worker, if any).
    void Shutdown();

private:
    void WorkerLoop();
    // Before it sleeps, an idle worker watches the queue for a short while (while few others do), so that a task
    // submitted right after the last one finished is taken without a wake-up through the kernel.
    void SpinForWork();
    void RequestStop();
    void DropQueued();

    bool mStop = false;
    // mQueue.size(), kept for the spinning workers, which read it without the lock.
    std::atomic<size_t> mQueuedCount{0};
    std::atomic<unsigned> mSpinning{0}; // workers spinning now
    const unsigned mMaxSpinning = std::max(1u, std::thread::hardware_concurrency() / 2);
    // Guards mStop, mQueue, mSequence and mSleeping. The innermost lock: taken while a repeatable task's mutex is held,
    // never held while a task runs or a task mutex is taken.
    RankedMutex mMutex{LockRank::kTaskQueue};
    std::condition_variable mWake; // idle workers wait here
    size_t mSleeping = 0;          // workers waiting on mWake: a submission wakes one only when there is one
    std::vector<QueueEntry> mQueue;    // a max-heap by RanksBelow
    std::vector<std::thread> mWorkers; // touched only by the owner's constructor and destructor
    uint64_t mSequence = 0;
};

// A repeatable task. Owned jointly by its handles and by each of its passes waiting in the queue.
class RepeatableTaskHandleInternals : public std::enable_shared_from_this<RepeatableTaskHandleInternals> {
public:
    RepeatableTaskHandleInternals(std::function<void(const RepeatableTaskHandle&)> pass,
                                  int32_t priority,
                                  std::weak_ptr<TaskExecutorInternals> executor)
        : mPass(std::move(pass)),
          mPriority(priority),
          mExecutor(std::move(executor)),
          mStoppedFuture(mStopped.get_future()) {}

    void ScheduleTask();
    void Pause();
    void Stop();

    // Runs one queued pass on a worker of `executor`; `self` is the hold the queue entry had.
    static void RunPass(std::shared_ptr<RepeatableTaskHandleInternals> self, TaskExecutorInternals& executor);

private:
    enum class State : int32_t { Idle = 0, Queued = 1, Running = 2, RunningPauseRequested = 3, Stopped = 4 };

    // Submits the next pass; the caller holds mMutex. Returns the executor so that the caller releases it only after
    // unlocking (it may be the last hold, and its destruction must not run under the task mutex).
    std::shared_ptr<TaskExecutorInternals> SubmitPassLocked();

    std::function<void(const RepeatableTaskHandle&)> mPass; // called outside mMutex, only in Running
    const int32_t mPriority;
    const std::weak_ptr<TaskExecutorInternals> mExecutor; // a task does not keep its pool alive
    // Guards mState. Taken after the owner's locks (the kernel executor's mutex), before the executor's queue mutex.
    RankedMutex mMutex{LockRank::kRepeatableTask};
    State mState = State::Idle;
    std::promise<void> mStopped; // fulfilled by the pass that ends in Stopped
    std::future<void> mStoppedFuture;
};

struct CancellationTokenInternals {
    std::atomic<bool> mCancelled{false};
};

struct TaskHandleInternals {
    static constexpr int32_t kWaiting = 0;
    static constexpr int32_t kRunning = 1;
    static constexpr int32_t kCancelled = 2;
    static constexpr int32_t kFinished = 3;

    TaskHandleInternals()
        : mToken(std::make_shared<CancellationTokenInternals>()), mStatusFuture(mStatus.get_future()) {}

    void Cancel() {
        int32_t expected = kWaiting;
        if (mRunState.compare_exchange_strong(expected, kCancelled)) {
            mStatus.set_value(TaskStatus::Cancelled);
        }
        mToken.SetCancelled();
    }

    // Runs the task unless Cancel won the change from kWaiting.
    void Run(const std::function<void(CancellationToken)>& task) {
        int32_t expected = kWaiting;
        if (!mRunState.compare_exchange_strong(expected, kRunning)) {
            return;
        }
        try {
            task(mToken);
        } catch (...) {
            LogEscapedException("Cancellable task");
        }
        mRunState.store(kFinished);
        mStatus.set_value(TaskStatus::Completed);
    }

    std::atomic<int32_t> mRunState{kWaiting};
    CancellationToken mToken;
    std::promise<TaskStatus> mStatus;
    std::future<TaskStatus> mStatusFuture; // read only by WaitFor
};

// ---- TaskExecutorInternals

void TaskExecutorInternals::Start(size_t threadCount, const std::shared_ptr<TaskExecutorInternals>& self) {
    try {
        mWorkers.reserve(threadCount);
        for (size_t i = 0; i < threadCount; ++i) {
            mWorkers.emplace_back([self] {
                const AlternateSignalStack signalStack;
                self->WorkerLoop();
            });
        }
    } catch (...) {
        RequestStop();
        for (auto& worker : mWorkers) {
            worker.join();
        }
        mWorkers.clear();
        throw;
    }
}

void TaskExecutorInternals::Submit(std::function<void()> task,
                                   std::shared_ptr<RepeatableTaskHandleInternals> pass,
                                   int32_t priority) {
    bool wake = false;
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back(QueueEntry{std::move(task), std::move(pass), priority, mSequence + 1});
        ++mSequence;
        std::push_heap(mQueue.begin(), mQueue.end(), RanksBelow{});
        mQueuedCount.store(mQueue.size(), std::memory_order_relaxed);
        // A busy or spinning worker looks at the queue before it sleeps, so it takes the entry without being woken: a
        // sleeper is woken only for entries beyond what the spinning workers will take. (A spinner counted here takes
        // the lock after this section, so it sees the entry.)
        wake = mSleeping != 0 && mQueue.size() > mSpinning.load(std::memory_order_relaxed);
    }
    if (wake) {
        mWake.notify_one();
    }
}

bool TaskExecutorInternals::MayContinue(int32_t priority) {
    std::lock_guard lock(mMutex);
    return !mStop && (mQueue.empty() || mQueue.front().mPriority < priority);
}

void TaskExecutorInternals::SpinForWork() {
    // About 10-40 us, by the cost of a pause instruction.
    constexpr int kSpins = 1000;
    if (mSpinning.fetch_add(1, std::memory_order_relaxed) < mMaxSpinning) {
        for (int i = 0; i < kSpins && mQueuedCount.load(std::memory_order_relaxed) == 0; ++i) {
            CpuRelax();
        }
    }
    mSpinning.fetch_sub(1, std::memory_order_relaxed);
}

void TaskExecutorInternals::WorkerLoop() {
    for (;;) {
        QueueEntry entry;
        {
            std::unique_lock lock(mMutex);
            if (!mStop && mQueue.empty()) {
                lock.unlock();
                SpinForWork();
                lock.lock();
            }
            while (!mStop && mQueue.empty()) {
                ++mSleeping;
                RankedMutex::Wait(mWake, lock);
                --mSleeping;
            }
            if (mStop) {
                return;
            }
            std::pop_heap(mQueue.begin(), mQueue.end(), RanksBelow{});
            entry = std::move(mQueue.back());
            mQueue.pop_back();
            mQueuedCount.store(mQueue.size(), std::memory_order_relaxed);
        }
        if (entry.mPass) {
            RepeatableTaskHandleInternals::RunPass(std::move(entry.mPass), *this);
        } else {
            try {
                entry.mTask();
            } catch (...) {
                LogEscapedException("Task");
            }
        }
        // The entry, and what its function captured, is destroyed here, outside the lock.
    }
}

void TaskExecutorInternals::RequestStop() {
    {
        std::lock_guard lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
}

void TaskExecutorInternals::DropQueued() {
    // Destroying an entry may release objects that submit again; repeat until the queue stays empty.
    for (;;) {
        std::vector<QueueEntry> dropped;
        {
            std::lock_guard lock(mMutex);
            if (mQueue.empty()) {
                return;
            }
            dropped.swap(mQueue);
            mQueuedCount.store(0, std::memory_order_relaxed);
        }
    }
}

void TaskExecutorInternals::Shutdown() {
    RequestStop();
    // No worker takes another entry from here on, so the queued ones are released at once rather than after the
    // running tasks have finished.
    DropQueued();
    const auto caller = std::this_thread::get_id();
    for (auto& worker : mWorkers) {
        if (!worker.joinable()) {
            continue;
        }
        if (worker.get_id() == caller) {
            // Released for the last time on one of its own workers: that worker cannot join itself. It ends after its
            // current task, holding these internals until then.
            worker.detach();
        } else {
            worker.join();
        }
    }
    // Entries submitted by the tasks that were still running.
    DropQueued();
}

// ---- RepeatableTaskHandleInternals

std::shared_ptr<TaskExecutorInternals> RepeatableTaskHandleInternals::SubmitPassLocked() {
    auto executor = mExecutor.lock();
    if (executor) {
        executor->Submit({}, shared_from_this(), mPriority);
    }
    return executor;
}

void RepeatableTaskHandleInternals::ScheduleTask() {
    std::shared_ptr<TaskExecutorInternals> executor;
    std::lock_guard lock(mMutex);
    switch (mState) {
        case State::Idle:
            mState = State::Queued;
            executor = SubmitPassLocked();
            break;
        case State::RunningPauseRequested:
            mState = State::Running; // the running pass re-queues itself
            break;
        case State::Queued:
        case State::Running:
        case State::Stopped:
            break;
    }
}

void RepeatableTaskHandleInternals::Pause() {
    std::lock_guard lock(mMutex);
    switch (mState) {
        case State::Queued:
            mState = State::Idle; // the queued pass will find the task not Queued and do nothing
            break;
        case State::Running:
            mState = State::RunningPauseRequested;
            break;
        case State::Idle:
        case State::RunningPauseRequested:
        case State::Stopped:
            break;
    }
}

void RepeatableTaskHandleInternals::Stop() {
    // Destroying the pass function may release the handle this call came through.
    const auto self = shared_from_this();
    State previous;
    {
        std::lock_guard lock(mMutex);
        previous = mState;
        if (previous == State::Stopped) {
            return;
        }
        mState = State::Stopped;
    }
    if (previous == State::Running || previous == State::RunningPauseRequested) {
        mStoppedFuture.wait();
    }
    // No pass runs now and none will start: the function can go.
    std::function<void(const RepeatableTaskHandle&)> pass;
    {
        std::lock_guard lock(mMutex);
        pass = std::move(mPass);
    }
}

void RepeatableTaskHandleInternals::RunPass(std::shared_ptr<RepeatableTaskHandleInternals> self,
                                            TaskExecutorInternals& executor) {
    RepeatableTaskHandleInternals& task = *self;
    // The handle keeps the entry's hold until after the end-of-pass transition: the owners may drop theirs meanwhile.
    RepeatableTaskHandle handle(std::move(self));
    // A pass that queues its next one runs that one here at once when the queue would hand it straight back; the
    // transitions are those of a pass taken from the queue.
    for (;;) {
        {
            std::lock_guard lock(task.mMutex);
            if (task.mState != State::Queued) {
                return; // stale: paused, stopped, or another pass of this task is running
            }
            task.mState = State::Running;
        }
        try {
            task.mPass(handle);
        } catch (...) {
            LogEscapedException("Repeatable task pass");
        }
        // The end-of-pass transition is applied whether or not the pass threw. The next pass goes to the executor
        // whose worker runs this one (the one the task was made on), which that worker keeps alive; it takes over this
        // pass's hold. Releasing the task mutex is then the last use of the task here: the next pass cannot start
        // before that.
        std::lock_guard lock(task.mMutex);
        switch (task.mState) {
            case State::RunningPauseRequested:
                task.mState = State::Idle;
                return;
            case State::Running:
                task.mState = State::Queued;
                if (executor.MayContinue(task.mPriority)) {
                    break; // this worker takes the next pass
                }
                executor.Submit({}, std::move(handle.mInternals), task.mPriority);
                return;
            case State::Stopped:
                task.mStopped.set_value();
                return;
            case State::Idle:
            case State::Queued:
                TERVAN_ASSERT_FAIL("repeatable task left Running during its pass");
                return;
        }
    }
}

} // namespace Detail

// ---- TaskExecutor

namespace {

size_t DefaultWorkerCount() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

} // namespace

TaskExecutor::TaskExecutor() : TaskExecutor(DefaultWorkerCount()) {}

TaskExecutor::TaskExecutor(size_t threadCount) : mInternals(std::make_shared<Detail::TaskExecutorInternals>()) {
    mInternals->Start(threadCount, mInternals);
}

TaskExecutor::~TaskExecutor() {
    mInternals->Shutdown();
}

void TaskExecutor::SubmitTask(std::function<void()> task, int priority) {
    if (!task) {
        return;
    }
    mInternals->Submit(std::move(task), nullptr, priority);
}

void TaskExecutor::SubmitTask(std::function<void()> task) {
    SubmitTask(std::move(task), 0);
}

RepeatableTaskHandle TaskExecutor::CreateRepeatableTask(std::function<void(const RepeatableTaskHandle&)> pass,
                                                        int priority) {
    if (!pass) {
        throw std::runtime_error("Pass function cannot be nullptr");
    }
    return RepeatableTaskHandle(std::make_shared<Detail::RepeatableTaskHandleInternals>(
        std::move(pass), priority, std::weak_ptr<Detail::TaskExecutorInternals>(mInternals)));
}

RepeatableTaskHandle TaskExecutor::CreateRepeatableTask(std::function<void(const RepeatableTaskHandle&)> pass) {
    return CreateRepeatableTask(std::move(pass), 0);
}

TaskHandle TaskExecutor::SubmitCancellableTask(std::function<void(CancellationToken)> task, int priority) {
    if (!task) {
        throw std::runtime_error("Task cannot be nullptr");
    }
    auto internals = std::make_shared<Detail::TaskHandleInternals>();
    mInternals->Submit([internals, task = std::move(task)] { internals->Run(task); }, nullptr, priority);
    return TaskHandle(std::move(internals));
}

TaskHandle TaskExecutor::SubmitCancellableTask(std::function<void(CancellationToken)> task) {
    return SubmitCancellableTask(std::move(task), 0);
}

// ---- RepeatableTaskHandle

RepeatableTaskHandle::RepeatableTaskHandle(std::shared_ptr<Detail::RepeatableTaskHandleInternals> internals) noexcept
    : mInternals(std::move(internals)) {}

void RepeatableTaskHandle::ScheduleTask() const {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->ScheduleTask();
}

void RepeatableTaskHandle::Pause() const {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->Pause();
}

void RepeatableTaskHandle::Stop() const {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->Stop();
}

// ---- TaskHandle and CancellationToken

TaskHandle::TaskHandle(std::shared_ptr<Detail::TaskHandleInternals> internals) : mInternals(std::move(internals)) {}

void TaskHandle::Cancel() {
    mInternals->Cancel();
}

TaskStatus TaskHandle::WaitFor(std::chrono::nanoseconds timeout) {
    auto& future = mInternals->mStatusFuture;
    if (!future.valid()) {
        throw std::future_error(std::future_errc::no_state);
    }
    using Clock = std::chrono::system_clock;
    const auto now = Clock::now();
    if (timeout >= Clock::time_point::max() - now) {
        future.wait(); // the deadline lies beyond what the clock can express
    } else if (future.wait_until(now + std::chrono::duration_cast<Clock::duration>(timeout)) !=
               std::future_status::ready) {
        return TaskStatus::Pending;
    }
    return future.get();
}

CancellationToken::CancellationToken(std::shared_ptr<Detail::CancellationTokenInternals> internals)
    : mInternals(std::move(internals)) {}

bool CancellationToken::IsCancelled() const {
    return mInternals->mCancelled.load();
}

void CancellationToken::SetCancelled() const {
    mInternals->mCancelled.store(true);
}

} // namespace Tervan::Tasks
