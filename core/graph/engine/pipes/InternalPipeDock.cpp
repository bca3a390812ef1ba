#include "graph/engine/pipes/InternalPipeDock.h"

#include "graph/engine/pipes/detail/CompoundPipeInternals.h"
#include "tervan_base/callbacks/CallbackProviderImplementation.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/sync/RankedMutex.h"
#include "tervan_base/tasks/RepeatableTaskHandle.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace Detail {

class PipeDockInternals {
public:
    PipeDockInternals(DependencyInjector injector, std::shared_ptr<PipeByteAccount> account);
    // Stops the publication task (waiting for a running publication), then takes the ports apart.
    ~PipeDockInternals();

    PipeDockInternals(const PipeDockInternals&) = delete;
    PipeDockInternals& operator=(const PipeDockInternals&) = delete;

    void ConnectInput(PipeReader&& reader, const Port& port);
    PipeReader GetInputReader(const Port& port);
    void DisconnectInput(const Port& port);
    void ConnectOutput(PipeReader&& reader, const Port& port);
    PipeReader GetOutputReader(const Port& port, std::optional<PipeConsumer> consumer);
    void DisconnectOutput(const Port& port);
    std::vector<std::shared_ptr<const Data>> TakeUnconsumedOutput(const Port& port);
    uint64_t CountOutputReaders(const Port& port) const;
    std::optional<PipeConsumer> GetOutputConsumer(const Port& port) const;
    uint64_t CountInputSources(const Port& port) const;
    std::map<Port, PipeState> GetPipeStates() const;
    uint64_t GetQueuedBytes() const;
    bool InputsEmpty() const;
    CallbackRegistration RegisterPipeStateCallback(InternalPipeDock::PipeStateCallback callback);
    CallbackRegistration RegisterInputFillCallback(std::function<void(WorkingToken)> callback);

    // The input port's compound pipe, created with its publication callback if the dock does not have it yet. The
    // caller holds mMutex.
    CompoundPipeInternals& FindOrCreateCompoundPipe(const Port& port);

private:
    using PipeStateCallbacks = CallbackProviderImplementation<InternalPipeDock::PipeStateCallback>;
    using FillCallbacks = CallbackProviderImplementation<std::function<void(WorkingToken)>>;

    // The output port's compound pipe, created if the dock does not have it yet. The caller holds mMutex.
    CompoundPipeInternals& FindOrCreateOutputCompoundPipe(const Port& port);
    // The port's compound pipe in `pipes`, or null. The caller holds mMutex.
    static CompoundPipeInternals* Find(const std::map<Port, std::unique_ptr<CompoundPipeInternals>>& pipes,
                                       const Port& port);
    // Counts a change to publish and asks for a publication pass. Takes no lock of the dock, so it may run under any
    // of them.
    void NotePendingChange();
    // One pass of the publication task.
    void Publish(const Tasks::RepeatableTaskHandle& task);
    std::map<Port, PipeState> GetPipeStatesLocked() const;

    // Guards the port maps and mInputRegistrations. The outermost lock of the dock: taken before a compound pipe's
    // mutex, never while a publication's callbacks run.
    mutable RankedMutex mMutex{LockRank::kPipeDock};
    DependencyInjector mInjector;
    // Counts the bytes queued in the ports' own pipes; may be null.
    const std::shared_ptr<PipeByteAccount> mAccount;
    std::shared_ptr<Tasks::TaskExecutor> mTaskPool;
    std::shared_ptr<PipeStateCallbacks> mPipeStateCallbacks;
    const std::shared_ptr<FillCallbacks> mFillCallbacks = std::make_shared<FillCallbacks>();
    std::map<Port, std::unique_ptr<CompoundPipeInternals>> mInputs;
    std::map<Port, std::unique_ptr<CompoundPipeInternals>> mOutputs;
    // By output port: how many readers of its own pipe were handed out, and the consumer named for the last; by input
    // port: how many sources were connected to it.
    std::map<Port, uint64_t> mOutputReaders;
    std::map<Port, std::optional<PipeConsumer>> mOutputConsumers;
    std::map<Port, uint64_t> mInputSources;
    // The publication callbacks on the input compound pipes, in creation order.
    std::vector<CallbackRegistration> mInputRegistrations;
    std::atomic<int32_t> mPendingChanges{0};
    Tasks::RepeatableTaskHandle mPublicationTask;
};

PipeDockInternals::PipeDockInternals(DependencyInjector injector, std::shared_ptr<PipeByteAccount> account)
    : mInjector(std::move(injector)),
      mAccount(std::move(account)),
      mTaskPool(RequireProvider<TaskExecutorProvider>(mInjector)->GetTaskExecutor()),
      mPipeStateCallbacks(std::make_shared<PipeStateCallbacks>()) {
    // The pass refers to the dock without owning it: the destructor stops the task, waiting for a running pass,
    // before anything the pass uses goes away.
    mPublicationTask =
        mTaskPool->CreateRepeatableTask([this](const Tasks::RepeatableTaskHandle& task) { Publish(task); }, 0);
}

PipeDockInternals::~PipeDockInternals() {
    mPublicationTask.Stop();
    // Waits for publication callbacks running on forwarding threads; after this none touches the dock.
    mInputRegistrations.clear();
    mPublicationTask = Tasks::RepeatableTaskHandle();
    mOutputs.clear();
    mInputs.clear();
    mPipeStateCallbacks.reset();
}

void PipeDockInternals::ConnectInput(PipeReader&& reader, const Port& port) {
    {
        std::lock_guard lock(mMutex);
        FindOrCreateCompoundPipe(port).ConnectInput(std::move(reader));
        ++mInputSources[port];
    }
    NotePendingChange();
}

PipeReader PipeDockInternals::GetInputReader(const Port& port) {
    std::lock_guard lock(mMutex);
    return FindOrCreateCompoundPipe(port).GetOutput();
}

void PipeDockInternals::DisconnectInput(const Port& port) {
    std::lock_guard lock(mMutex);
    if (auto* pipe = Find(mInputs, port)) {
        pipe->DisconnectInput();
    }
}

void PipeDockInternals::ConnectOutput(PipeReader&& reader, const Port& port) {
    std::lock_guard lock(mMutex);
    FindOrCreateOutputCompoundPipe(port).ConnectInput(std::move(reader));
}

PipeReader PipeDockInternals::GetOutputReader(const Port& port, std::optional<PipeConsumer> consumer) {
    std::lock_guard lock(mMutex);
    PipeReader reader = FindOrCreateOutputCompoundPipe(port).GetOutput();
    ++mOutputReaders[port];
    mOutputConsumers[port] = std::move(consumer);
    return reader;
}

uint64_t PipeDockInternals::CountInputSources(const Port& port) const {
    std::lock_guard lock(mMutex);
    const auto found = mInputSources.find(port);
    return found != mInputSources.end() ? found->second : 0;
}

uint64_t PipeDockInternals::CountOutputReaders(const Port& port) const {
    std::lock_guard lock(mMutex);
    const auto found = mOutputReaders.find(port);
    return found != mOutputReaders.end() ? found->second : 0;
}

std::optional<PipeConsumer> PipeDockInternals::GetOutputConsumer(const Port& port) const {
    std::lock_guard lock(mMutex);
    const auto found = mOutputConsumers.find(port);
    return found != mOutputConsumers.end() ? found->second : std::nullopt;
}

void PipeDockInternals::DisconnectOutput(const Port& port) {
    std::lock_guard lock(mMutex);
    if (auto* pipe = Find(mOutputs, port)) {
        pipe->DisconnectInput();
    }
}

std::vector<std::shared_ptr<const Data>> PipeDockInternals::TakeUnconsumedOutput(const Port& port) {
    std::lock_guard lock(mMutex);
    if (auto* pipe = Find(mOutputs, port)) {
        return pipe->TakeUnread();
    }
    return {};
}

std::map<Port, PipeState> PipeDockInternals::GetPipeStates() const {
    std::lock_guard lock(mMutex);
    return GetPipeStatesLocked();
}

uint64_t PipeDockInternals::GetQueuedBytes() const {
    std::lock_guard lock(mMutex);
    uint64_t total = 0;
    for (const auto& [port, pipe] : mInputs) {
        total += pipe->GetPipeState().byteCount;
    }
    return total;
}

bool PipeDockInternals::InputsEmpty() const {
    std::lock_guard lock(mMutex);
    for (const auto& [port, pipe] : mInputs) {
        if (pipe->HasData()) {
            return false;
        }
    }
    return true;
}

CallbackRegistration PipeDockInternals::RegisterPipeStateCallback(InternalPipeDock::PipeStateCallback callback) {
    return mPipeStateCallbacks->RegisterCallback(std::move(callback));
}

CallbackRegistration PipeDockInternals::RegisterInputFillCallback(std::function<void(WorkingToken)> callback) {
    return mFillCallbacks->RegisterCallback(std::move(callback));
}

CompoundPipeInternals& PipeDockInternals::FindOrCreateCompoundPipe(const Port& port) {
    if (auto* pipe = Find(mInputs, port)) {
        return *pipe;
    }
    auto& pipe = *mInputs.emplace(port, std::make_unique<CompoundPipeInternals>(mAccount)).first->second;
    mInputRegistrations.push_back(pipe.RegisterCallback([this, &pipe](WorkingToken) {
        // The consumer hears of new input at once; the publication follows on the pool.
        if (pipe.HasData()) {
            mFillCallbacks->InvokeCallbacks();
        }
        NotePendingChange();
    }));
    return pipe;
}

CompoundPipeInternals& PipeDockInternals::FindOrCreateOutputCompoundPipe(const Port& port) {
    if (auto* pipe = Find(mOutputs, port)) {
        return *pipe;
    }
    return *mOutputs.emplace(port, std::make_unique<CompoundPipeInternals>(mAccount)).first->second;
}

CompoundPipeInternals* PipeDockInternals::Find(const std::map<Port, std::unique_ptr<CompoundPipeInternals>>& pipes,
                                               const Port& port) {
    const auto found = pipes.find(port);
    return found == pipes.end() ? nullptr : found->second.get();
}

void PipeDockInternals::NotePendingChange() {
    // Only a change that finds none pending asks for a pass: the pass that takes it takes every change counted until
    // then, and a change counted after that take finds none pending again.
    if (mPendingChanges.fetch_add(1) == 0) {
        mPublicationTask.ScheduleTask();
    }
}

void PipeDockInternals::Publish(const Tasks::RepeatableTaskHandle& task) {
    // Pausing before taking the counter is what keeps a change from being lost: a change counted after the take
    // schedules after this pause, which turns it back into one more pass. One publication answers every change
    // counted before it, since it reads the states afterwards; a burst of changes never leaves a backlog of passes.
    task.Pause();
    if (mPendingChanges.exchange(0) == 0) {
        return;
    }
    const auto states = GetPipeStates();
    mPipeStateCallbacks->InvokeCallbacks(states);
}

std::map<Port, PipeState> PipeDockInternals::GetPipeStatesLocked() const {
    std::map<Port, PipeState> states;
    for (const auto& [port, pipe] : mInputs) {
        states.emplace_hint(states.end(), port, pipe->GetPipeState());
    }
    return states;
}

} // namespace Detail

InternalPipeDock::InternalPipeDock() noexcept = default;

InternalPipeDock::InternalPipeDock(DependencyInjector injector)
    : mInternals(std::make_shared<Detail::PipeDockInternals>(std::move(injector), nullptr)) {}

InternalPipeDock::InternalPipeDock(DependencyInjector injector, std::shared_ptr<Detail::PipeByteAccount> account)
    : mInternals(std::make_shared<Detail::PipeDockInternals>(std::move(injector), std::move(account))) {}

InternalPipeDock::InternalPipeDock(std::shared_ptr<Detail::PipeDockInternals> internals) noexcept
    : mInternals(std::move(internals)) {}

InternalPipeDock::~InternalPipeDock() = default;

InternalPipeDock::InternalPipeDock(InternalPipeDock&& other) noexcept = default;

InternalPipeDock& InternalPipeDock::operator=(InternalPipeDock&& other) noexcept {
    if (this != &other) {
        mInternals.reset();
        mInternals = std::move(other.mInternals);
    }
    return *this;
}

InternalPipeDock InternalPipeDock::Share() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return InternalPipeDock(mInternals);
}

void InternalPipeDock::ConnectInput(PipeReader&& reader, const std::string& name, size_t index) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->ConnectInput(std::move(reader), Port{name, index});
}

PipeReader InternalPipeDock::GetInputReader(const std::string& name, size_t index) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetInputReader(Port{name, index});
}

void InternalPipeDock::DisconnectInput(const std::string& name, size_t index) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->DisconnectInput(Port{name, index});
}

void InternalPipeDock::ConnectOutput(PipeReader&& reader, const std::string& name, size_t index) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->ConnectOutput(std::move(reader), Port{name, index});
}

PipeReader InternalPipeDock::GetOutputReader(const std::string& name,
                                             size_t index,
                                             std::optional<PipeConsumer> consumer) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetOutputReader(Port{name, index}, std::move(consumer));
}

void InternalPipeDock::DisconnectOutput(const std::string& name, size_t index) {
    TERVAN_ASSERT(mInternals != nullptr);
    mInternals->DisconnectOutput(Port{name, index});
}

uint64_t InternalPipeDock::CountInputSources(const std::string& name, size_t index) const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->CountInputSources(Port{name, index});
}

uint64_t InternalPipeDock::CountOutputReaders(const std::string& name, size_t index) const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->CountOutputReaders(Port{name, index});
}

std::optional<PipeConsumer> InternalPipeDock::GetOutputConsumer(const std::string& name, size_t index) const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetOutputConsumer(Port{name, index});
}

std::vector<std::shared_ptr<const Data>> InternalPipeDock::TakeUnconsumedOutput(const std::string& name, size_t index) {
    if (mInternals == nullptr) {
        return {};
    }
    return mInternals->TakeUnconsumedOutput(Port{name, index});
}

std::map<Port, PipeState> InternalPipeDock::GetPipeStates() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetPipeStates();
}

uint64_t InternalPipeDock::GetQueuedBytes() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->GetQueuedBytes();
}

bool InternalPipeDock::InputsEmpty() const {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->InputsEmpty();
}

CallbackRegistration InternalPipeDock::RegisterInputFillCallback(std::function<void(WorkingToken)> callback) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->RegisterInputFillCallback(std::move(callback));
}

CallbackRegistration InternalPipeDock::RegisterPipeStateCallback(PipeStateCallback callback) {
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->RegisterPipeStateCallback(std::move(callback));
}

} // namespace Tervan::Graph
