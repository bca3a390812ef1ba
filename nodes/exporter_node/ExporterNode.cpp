#include "exporter_node/ExporterNode.h"

#include "exporter_node/AnalogExportOutput.h"
#include "exporter_node/AnalogExportTransform.h"
#include "exporter_node/DigitalExportOutput.h"
#include "exporter_node/ExportHeldMemory.h"
#include "exporter_node/ExportTask.h"
#include "exporter_node/ExporterKind.h"
#include "exporter_node/ExporterState.h"
#include "exporter_node/ExporterStateJsonConverter.h"
#include "exporter_node/UpdateExportProgressPrivateAction.h"
#include "graph/actions/node/ApiProviderRemoved.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/records/cancellation/CancelCompletedData.h"
#include "graph/records/cancellation/CancelCompletedDataJsonConverter.h"
#include "graph/records/export/ExportRequestData.h"
#include "graph/records/export/ExportRequestDataJsonConverter.h"
#include "graph/records/export/ExportResultData.h"
#include "graph/records/export/ExportResultDataJsonConverter.h"
#include "graph/records/cancellation/RequestCancelData.h"
#include "graph/records/cancellation/RequestCancelDataJsonConverter.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/NodeKindInterface.h"
#include "tervan_base/diagnostics/Assert.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace Detail {

namespace {

// The most samples one pass reads, so that a long export shares the task pool and reports progress between passes.
constexpr int64_t kStepSize = 1000000;

// Why the exports of a store interface that was taken from the exporter end.
constexpr const char* kStoreWithdrawnReason = "its store was disconnected from the exporter";
// Why the exports of a store removed while still connected end: what a pass reading the store then meets.
constexpr const char* kStoreRemovedReason = "Attempted to use Reader when its data collection has been destroyed.";

// Keep every factor-th sample to come near the requested rate: the store's rate over the requested one, truncated;
// 1 without a request, for the store's own rate, and whenever that is below 1 or no 32-bit number (a zero, negative,
// higher or non-finite requested rate).
int32_t ResampleFactor(const std::optional<double>& requestedRate, double storeRate) {
    if (!requestedRate || storeRate == *requestedRate) {
        return 1;
    }
    const double factor = std::trunc(storeRate / *requestedRate);
    if (!std::isfinite(factor) || factor < 1.0 || factor > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return 1;
    }
    return static_cast<int32_t>(factor);
}

// The record the node sends for an export that ended other than by completing: everything at its defaults but the id
// and the status.
std::shared_ptr<ExportResultData> MakeEndedResult(uint64_t id, ExportResultData::Status status) {
    auto result = std::make_shared<ExportResultData>();
    result->mId = id;
    result->mStatus = status;
    return result;
}

} // namespace

template <SignalType Signal>
class ExporterNodeInternals : public std::enable_shared_from_this<ExporterNodeInternals<Signal>> {
public:
    using Task = ExportTask<Signal>;
    using TaskStatus = typename Task::Status;
    using StoreApi = typename ExporterKind<Signal>::StoreApi;
    using Reader = typename ExporterKind<Signal>::Reader;
    using Output = std::conditional_t<Signal == SignalType::Digital, DigitalExportOutput, AnalogExportOutput>;
    using Dispatcher = Redux::ReduxStore::Dispatcher;

    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{{{"in", 1, {ExportRequestData::TypeId().GetName()}}},
                                                     {{"out", 1, {ExportResultData::TypeId().GetName()}}},
                                                     std::nullopt,
                                                     StoreApi::GetTypeName()};
        return description;
    }

    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Kernel::Configuration& configuration) {
        mStepSize = kStepSize;
        mFrame.Initialize(std::move(dock), std::move(injector));
        mMemoryCallback = configuration.memoryCallback;
        mDispatcher = store.GetDispatcher();
        // The thunks may outlive the node, so they reach the internals only while they exist.
        store.AddThunk(NodeActions::ApiProviderRemoved::TypeId(),
                       [weak = this->weak_from_this()](Dispatcher&, const Redux::Action&) {
                           if (const auto self = weak.lock()) {
                               self->EndExportsWithoutPass(kStoreRemovedReason);
                           }
                       });
        if constexpr (Signal == SignalType::Analog) {
            store.AddThunk(AnalogActions::SetValueConfiguration::TypeId(),
                           [weak = this->weak_from_this()](Dispatcher&, const Redux::Action& action) {
                               const auto& configuration =
                                   dynamic_cast<const AnalogActions::SetValueConfiguration&>(action);
                               if (const auto self = weak.lock()) {
                                   self->SetSampleTransform(AnalogExportTransform{configuration.mValue.mMultiplier,
                                                                                  configuration.mValue.mOffset});
                               }
                           });
        }
    }

    bool IsValid(Dispatcher& dispatcher) const {
        const auto state = NodeKindFrame::GetNodeState(dispatcher);
        return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 && mStoreApi.Get() != nullptr &&
               NodeKindFrame::CountAttached(state->mOutputPorts, "out") == 1;
    }

    bool HasWork() const { return mHasWork.load(std::memory_order_acquire); }

    void StartExecution(Dispatcher& dispatcher) { mFrame.Start(dispatcher); }

    void Execute(Dispatcher& dispatcher) {
        {
            std::lock_guard handoff(mHandoffMutex);
            mPassRunning = true;
        }
        std::lock_guard lock(mMutex);
        const bool hadWork = mHasWork.load(std::memory_order_relaxed);
        bool acted = false;
        bool progressed = false;
        try {
            while (const auto record = mFrame.Pop()) {
                acted = true;
                // An edit since the pass began ends what it ended before this record is taken up.
                progressed = EndPendingExports() || progressed;
                Process(record);
            }
            progressed = AdvanceTasks();
            acted = progressed || acted;
        } catch (...) {
            EndPass(dispatcher, hadWork, acted, progressed);
            throw;
        }
        EndPass(dispatcher, hadWork, acted, progressed);
    }

    void SetStoreApi(std::unique_ptr<Api> api) { mStoreApi.Set(std::move(api)); }

    // A node without a store is not started again, so nothing it holds may wait for a pass.
    void ClearStoreApi() {
        mStoreApi.Clear();
        EndExportsWithoutPass(kStoreWithdrawnReason);
    }

    // The exports made so far end now, with `reason`, each with an error result and its line, their new files
    // removed, and so do the requests waiting on "in": for a store withdrawn or removed, of which no pass may be
    // waited for (a stopped node runs none). A pass that is running does this before it lets go of them; the caller
    // (the node's dispatch, on the thread of the graph edit) never waits for a pass.
    void EndExportsWithoutPass(const char* reason) {
        const std::weak_ptr<StoreApi> held = mStoreApi.Get();
        {
            std::lock_guard handoff(mHandoffMutex);
            // A reason given first stays: its edit came first. The interface is the one the last edit left.
            if (mEnd.reason == nullptr) {
                mEnd.reason = reason;
            }
            mEnd.held = held;
            if (mPassRunning) {
                return;
            }
        }
        // Free, unless a pass has just begun; that pass then does it itself.
        std::lock_guard lock(mMutex);
        const HeldEnd taken = TakeEnd();
        if (taken.reason != nullptr && EndHeldExports(taken)) {
            mHasWork.store(mCurrentTask != nullptr || !mQueuedTasks.empty(), std::memory_order_release);
            PublishProgress(*mDispatcher);
        }
    }

private:
    // Why the held exports are to end (one of the reasons above, or null), and the store interface the edit that
    // asked for it left held (none once withdrawn, the store's own once removed). Held weakly and told apart by owner,
    // so that an interface handed in later is never taken for it, wherever it lies in memory.
    struct HeldEnd {
        const char* reason = nullptr;
        std::weak_ptr<StoreApi> held;

        bool Holds(const std::shared_ptr<StoreApi>& api) const {
            return !held.owner_before(api) && !api.owner_before(held);
        }
    };

    void Process(const std::shared_ptr<const Data>& record) {
        if (record->GetTypeId() == ExportRequestData::TypeId()) {
            ProcessExportRequestData(*Cast<ExportRequestData>(record));
        } else if (record->GetTypeId() == RequestCancelData::TypeId()) {
            ProcessRequestCancelData(*Cast<RequestCancelData>(record));
        }
        // Records of any other type are dropped.
    }

    template <typename Record>
    static std::shared_ptr<const Record> Cast(const std::shared_ptr<const Data>& record) {
        auto cast = std::dynamic_pointer_cast<const Record>(record);
        if (cast == nullptr) {
            throw std::runtime_error("dynamic_cast failed despite type-id match");
        }
        return cast;
    }

    // What ends every pass, also one that throws: the progress update after a pass that moved the exports on, and a
    // new look at ShouldProcess when the work may have started or ended. ShouldProcess reads mHasWork without waiting
    // for the pass, so a look taken during the pass may be stale: the queued CheckIfShouldProcess takes the last one,
    // after mHasWork has its final value. Both are queued: a pass never dispatches into its node with mMutex held.
    void EndPass(Dispatcher& dispatcher, bool hadWork, bool acted, bool progressed) {
        // An interface withdrawn, or a store removed, while the pass ran: its exports end before the pass lets go of
        // them.
        for (;;) {
            HeldEnd end;
            {
                std::lock_guard handoff(mHandoffMutex);
                end = std::exchange(mEnd, HeldEnd());
                if (end.reason == nullptr) {
                    mPassRunning = false;
                    break;
                }
            }
            progressed = EndHeldExports(end) || progressed;
        }
        const bool hasWork = mCurrentTask != nullptr || !mQueuedTasks.empty();
        mHasWork.store(hasWork, std::memory_order_release);
        if (progressed) {
            PublishProgress(dispatcher);
        }
        if (hasWork ? !hadWork : acted) {
            dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
        }
    }

    void ProcessExportRequestData(const ExportRequestData& request) {
        if (mQueuedTasks.contains(request.mId)) {
            throw std::runtime_error("Duplicate export request ID encountered");
        }
        const std::shared_ptr<StoreApi> store = mStoreApi.Get();
        if (store == nullptr) {
            AnswerWithError(request, "the exporter has no store connected");
            return;
        }
        const int32_t factor = ResampleFactor(request.mResampleRate, store->GetSamplingConfiguration().mSampleRate);
        const auto output = std::make_shared<Output>(factor, request.mDestinationPath, mMemoryCallback);
        const std::weak_ptr<ExporterNodeInternals> weak = this->weak_from_this();
        // The callbacks reach the internals only while they exist: a node being destroyed ends its exports without a
        // record. The new file is removed in any case.
        auto data = [weak, output](const Task& task, const Reader& reader, SampleInterval samples) {
            const auto self = weak.lock();
            if (self == nullptr) {
                return;
            }
            if constexpr (Signal == SignalType::Analog) {
                output->Append(task, reader, samples, self->GetSampleTransform());
            } else {
                output->Append(task, reader, samples);
            }
            if (task.GetStatus() == TaskStatus::Complete) {
                self->OnExportTaskData(task, reader, *output);
            }
        };
        auto error = [weak, output](const Task& task) {
            output->Discard();
            if (const auto self = weak.lock()) {
                self->OnTaskError(task);
            }
        };
        auto complete = [weak](const Task& task) {
            if (const auto self = weak.lock()) {
                self->OnTaskFinished(task);
            }
        };
        auto cancel = [weak, output](const Task& task) {
            output->Discard();
            if (const auto self = weak.lock()) {
                self->OnTaskAborted(task);
            }
        };
        auto task = std::make_shared<Task>(std::move(data), std::move(error), std::move(complete), std::move(cancel),
                                           request, *store);
        const auto [first, end] = task->GetSampleRange();
        if (end < first) {
            // Would never complete: its first step fails it at once, with an error result.
            task->Step(0);
            return;
        }
        mQueuedTasks.emplace(request.mId, std::move(task));
        mHasWork.store(true, std::memory_order_release);
    }

    void ProcessRequestCancelData(const RequestCancelData& cancel) {
        bool cancelled = false;
        if (const auto queued = mQueuedTasks.find(cancel.mRequestId); queued != mQueuedTasks.end()) {
            const std::shared_ptr<Task> task = std::move(queued->second);
            mQueuedTasks.erase(queued);
            task->Cancel();
            cancelled = true;
        } else if (mCurrentTask != nullptr && mCurrentTask->GetId() == cancel.mRequestId) {
            // A cancelled current task stays until AdvanceTasks lets it go.
            cancelled = mCurrentTask->Cancel();
        }
        auto reply = std::make_shared<CancelCompletedData>();
        reply->mId = cancel.mId;
        if (cancelled) {
            reply->mStatus = CancelCompletedData::Status::Success;
        } else {
            reply->mStatus = CancelCompletedData::Status::Error;
            reply->mDescription = "Cancel Request Failed";
        }
        Send(std::move(reply));
    }

    // Steps the current export, or the queued one with the lowest id. False when there is none, unless a cancelled
    // export was let go: the progress must then be published too, or it would show that export for good.
    bool AdvanceTasks() {
        if (mCurrentTask != nullptr && !mCurrentTask->IsFinished()) {
            Step(mCurrentTask);
            return true;
        }
        const bool releasedCancelled = mCurrentTask != nullptr;
        mCurrentTask.reset();
        while (!mQueuedTasks.empty()) {
            const auto first = mQueuedTasks.begin();
            mCurrentTask = std::move(first->second);
            mQueuedTasks.erase(first);
            if (mCurrentTask->IsFinished()) {
                mCurrentTask.reset();
                continue;
            }
            Step(mCurrentTask);
            return true;
        }
        return releasedCancelled;
    }

    // Holds its own reference: the task's end callbacks release mCurrentTask while the step is still running.
    void Step(std::shared_ptr<Task> task) { task->Step(mStepSize); }

    // Under mMutex: the end of the held exports still to be acted on, which it then is; no reason for none.
    HeldEnd TakeEnd() {
        std::lock_guard handoff(mHandoffMutex);
        return std::exchange(mEnd, HeldEnd());
    }

    // Under mMutex, in a pass: acts on the ends asked for since the pass began. Whether anything was ended.
    bool EndPendingExports() {
        bool acted = false;
        for (HeldEnd end = TakeEnd(); end.reason != nullptr; end = TakeEnd()) {
            acted = EndHeldExports(end) || acted;
        }
        return acted;
    }

    // An error result for a request that is not exported, with its line.
    void AnswerWithError(const ExportRequestData& request, const std::string& reason) {
        TERVAN_LOG(DescribeExport(request.mId, request.mDestinationPath) + " failed: " + reason);
        Send(MakeEndedResult(request.mId, ExportResultData::Status::Error));
    }

    // Under mMutex, once the store interface was withdrawn or its store removed: ends every export made, then answers
    // what waits on "in" (requests sent for that store end as its exports do), with the end's reason. A pass may act
    // on the end after another store was handed in: a request it then takes from "in" may have been sent for that
    // store, which takes it up, as it does those after it. Whether anything was ended or answered.
    bool EndHeldExports(const HeldEnd& end) {
        const std::string reason = end.reason;
        bool acted = EndUnfinishedExports(reason);
        while (const auto record = mFrame.Pop()) {
            acted = true;
            try {
                // Read after the record was taken: a record taken while the ended interface was still held came
                // before the next one.
                const auto request = NodeKindFrame::RecordAs<ExportRequestData>(record);
                if (request != nullptr && end.Holds(mStoreApi.Get())) {
                    AnswerWithError(*request, reason);
                } else {
                    Process(record);
                }
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("A record for an exporter without a store was dropped: ") + error.what());
            }
        }
        return acted;
    }

    // Under mMutex: fails every queued and the current export, in the order they would have run, with `reason`
    // (their error results go out and their new files are removed). Whether there was one.
    bool EndUnfinishedExports(const std::string& reason) {
        std::vector<std::shared_ptr<Task>> ending;
        if (mCurrentTask != nullptr) {
            ending.push_back(mCurrentTask);
        }
        for (auto& [id, task] : mQueuedTasks) {
            ending.push_back(std::move(task));
        }
        mQueuedTasks.clear();
        for (const auto& task : ending) {
            try {
                task->Fail(reason);
            } catch (const std::exception& error) {
                TERVAN_LOG("Export " + std::to_string(task->GetId()) + " could not answer: " + error.what());
            }
        }
        mCurrentTask.reset();
        return !ending.empty();
    }

    void PublishProgress(Dispatcher& dispatcher) {
        auto action = std::make_unique<ExporterActions::UpdateExportProgressPrivateAction<Signal>>();
        action->mRequestsInQueue = mQueuedTasks.size();
        if (mCurrentTask != nullptr) {
            action->mRequestProgress.emplace();
            action->mRequestProgress->mId = mCurrentTask->GetId();
            action->mRequestProgress->mPercentComplete = mCurrentTask->GetPercentComplete();
        }
        // Nobody waits for it; the store logs a failure to apply it.
        dispatcher.DispatchAsync(std::move(action));
    }

    void OnExportTaskData(const Task& task, const Reader& reader, Output& output) {
        if constexpr (Signal == SignalType::Analog) {
            Send(output.Finish(task, reader, GetSampleTransform()));
        } else {
            Send(output.Finish(task));
        }
    }

    void OnTaskFinished(const Task& task) { ReleaseCurrent(task); }

    void OnTaskError(const Task& task) {
        Send(MakeEndedResult(task.GetId(), ExportResultData::Status::Error));
        ReleaseCurrent(task);
    }

    void OnTaskAborted(const Task& task) {
        auto result = MakeEndedResult(task.GetId(), ExportResultData::Status::Aborted);
        if constexpr (Signal == SignalType::Analog) {
            result->mData = AnalogExportData{};
        }
        Send(std::move(result));
    }

    // A task failed before it was queued is not the current one.
    void ReleaseCurrent(const Task& task) {
        if (mCurrentTask.get() == &task) {
            mCurrentTask.reset();
        }
    }

    void Send(std::shared_ptr<const Data> record) { mFrame.Push(record); }

    void SetSampleTransform(const AnalogExportTransform& transform) {
        std::lock_guard lock(mTransformMutex);
        mSampleTransform = transform;
    }

    std::optional<AnalogExportTransform> GetSampleTransform() const {
        std::lock_guard lock(mTransformMutex);
        return mSampleTransform;
    }

    // The node's dock, its reader of "in" 0 and its writers of "out". A restart replaces the writers.
    NodeKindFrame mFrame;
    // For the progress of exports ended outside a pass.
    std::shared_ptr<Dispatcher> mDispatcher;
    ExportHeldMemory::Callback mMemoryCallback;
    std::shared_ptr<Task> mCurrentTask;
    NodeKindInterface<StoreApi> mStoreApi;
    // Exports waiting to run, by request id; the lowest runs first.
    std::map<uint64_t, std::shared_ptr<Task>> mQueuedTasks;
    // Guards mQueuedTasks, mCurrentTask and the tasks while they are stepped; held by a pass from start to end, and
    // by a withdrawal of the store interface that no pass takes care of. Comes after the node's dispatch lock, and
    // before mHandoffMutex and mTransformMutex.
    std::mutex mMutex;
    // Whether an export is queued or current: written under mMutex, read by ShouldProcess without it.
    std::atomic<bool> mHasWork{false};
    // Guards mPassRunning and mEnd, which hand the end of a withdrawn or removed store's exports to a running pass.
    // Taken alone, or inside mMutex; nothing is locked under it.
    std::mutex mHandoffMutex;
    bool mPassRunning = false;
    // The end of the held exports still to be acted on: no reason for none.
    HeldEnd mEnd;
    // Guards mSampleTransform, which the analog kind's thunk replaces while a pass may be converting; the innermost
    // lock of the node.
    mutable std::mutex mTransformMutex;
    // The analog kind's value transform; unset until the first value configuration, and for the digital kind.
    std::optional<AnalogExportTransform> mSampleTransform;
    int64_t mStepSize = 0;
};

} // namespace Detail

template <SignalType Signal>
::Tervan::TypeId ExporterNode<Signal>::TypeId() {
    static const std::string name(Signal == SignalType::Digital ? "Tervan::Graph::DigitalExporterNode"
                                                                : "Tervan::Graph::AnalogExporterNode");
    return ::Tervan::TypeId(&name);
}

template <SignalType Signal>
ExporterNode<Signal>::ExporterNode()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::ExporterNodeInternals<Signal>>()) {}

template <SignalType Signal>
ExporterNode<Signal>::~ExporterNode() = default;

template <SignalType Signal>
std::shared_ptr<NodeState> ExporterNode<Signal>::GetInitialState() {
    return Detail::ExporterNodeInternals<Signal>::Description().template MakeInitialState<ExporterState<Signal>>();
}

template <SignalType Signal>
void ExporterNode<Signal>::Initialize(Redux::ReduxStore& store,
                                      InternalPipeDock&& dock,
                                      DependencyInjector injector,
                                      const Configuration& configuration) {
    mInternals->Initialize(store, std::move(dock), std::move(injector), configuration);
}

template <SignalType Signal>
bool ExporterNode<Signal>::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    return mInternals->IsValid(dispatcher);
}

template <SignalType Signal>
bool ExporterNode<Signal>::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    return mInternals->HasWork() || Kernel::ShouldProcess(pipeStates);
}

template <SignalType Signal>
void ExporterNode<Signal>::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartExecution(dispatcher);
}

template <SignalType Signal>
void ExporterNode<Signal>::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

template <SignalType Signal>
void ExporterNode<Signal>::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

template <SignalType Signal>
void ExporterNode<Signal>::SetApi(std::unique_ptr<Api> api, size_t /*index*/) {
    mInternals->SetStoreApi(std::move(api));
}

template <SignalType Signal>
void ExporterNode<Signal>::ClearApi(size_t /*index*/) {
    mInternals->ClearStoreApi();
}

template <SignalType Signal>
std::vector<std::unique_ptr<Converter>> ExporterNode<Signal>::GetConverters() {
    return MakeConverters<RequestCancelDataJsonConverter, ExporterStateJsonConverter<Signal>,
                          CancelCompletedDataJsonConverter, ExportRequestDataJsonConverter,
                          ExportResultDataJsonConverter>();
}

template class ExporterNode<SignalType::Digital>;
template class ExporterNode<SignalType::Analog>;

} // namespace Tervan::Graph
