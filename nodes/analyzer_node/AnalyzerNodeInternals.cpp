#include "analyzer_node/detail/AnalyzerNodeInternals.h"

#include "analyzer/Analyzer.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"
#include "analyzer_node/detail/AnalyzerNodeInternalsDummyResults.h"
#include "analyzer_node/records/ListRequestData.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/SessionIdProvider.h"
#include "graph/engine/TeardownDeadlineProvider.h"
#include "graph/state/NodeState.h"
#include "sample_data/DigitalData.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/UniquePtrCast.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/time/ClockProvider.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace Tervan::Graph {

namespace {

// Replaces the plug-in list and the current analyzer of the node's state with those of a copy the handler changed.
class SetAnalyzerNodeStateAction : public Redux::Action {
public:
    TERVAN_DECLARE_TYPE_ID();

    explicit SetAnalyzerNodeStateAction(const LegacyAnalyzerState& state)
        : Redux::Action(TypeId()),
          mAvailableAnalyzerPlugins(state.mAvailableAnalyzerPlugins),
          mCurrentAnalyzer(state.mCurrentAnalyzer) {}

    bool Apply(Redux::State& state) const override {
        auto* analyzerState = dynamic_cast<LegacyAnalyzerState*>(&state);
        if (analyzerState == nullptr) {
            return false;
        }
        analyzerState->mAvailableAnalyzerPlugins = mAvailableAnalyzerPlugins;
        analyzerState->mCurrentAnalyzer = mCurrentAnalyzer;
        return true;
    }

private:
    std::vector<AnalyzerPlugin> mAvailableAnalyzerPlugins;
    std::optional<CurrentAnalyzer> mCurrentAnalyzer;
};

TERVAN_DEFINE_TYPE_ID(SetAnalyzerNodeStateAction, "Tervan::Graph::AnalyzerNodeInternals::SetAnalyzerNodeStateAction")

// How far the analysis has got: sets the processed interval of a ready current analyzer.
class UpdateProgressAction : public Redux::Action {
public:
    TERVAN_DECLARE_TYPE_ID();

    explicit UpdateProgressAction(const TimeRange& interval) : Redux::Action(TypeId()), mInterval(interval) {}

    // True on a LegacyAnalyzerState, also when there is no ready analyzer to update; false on any other state.
    bool Apply(Redux::State& state) const override {
        auto* analyzerState = dynamic_cast<LegacyAnalyzerState*>(&state);
        if (analyzerState == nullptr) {
            return false;
        }
        if (analyzerState->mCurrentAnalyzer) {
            if (auto* ready = std::get_if<Ready>(&analyzerState->mCurrentAnalyzer->mState)) {
                ready->mProcessedInterval = mInterval;
            }
        }
        return true;
    }

private:
    TimeRange mInterval;
};

TERVAN_DEFINE_TYPE_ID(UpdateProgressAction, "Tervan::Graph::AnalyzerNodeInternals::UpdateProgressAction")

// Queued by the worker's progress reports: applies the latest interval waiting in the progress, if any, when the store
// gets to it. A report never dispatches synchronously, so it never waits for the dispatch lock that a stop holds while
// it joins the worker.
class FlushProgressAction : public Redux::Action {
public:
    TERVAN_DECLARE_TYPE_ID();

    explicit FlushProgressAction(std::weak_ptr<AnalysisProgress> progress)
        : Redux::Action(TypeId()), mProgress(std::move(progress)) {}

    bool Apply(Redux::State& state) const override {
        const auto progress = mProgress.lock();
        const std::optional<TimeRange> interval = progress ? progress->TakePending() : std::nullopt;
        if (!interval) {
            return dynamic_cast<LegacyAnalyzerState*>(&state) != nullptr;
        }
        return UpdateProgressAction(*interval).Apply(state);
    }

private:
    std::weak_ptr<AnalysisProgress> mProgress;
};

TERVAN_DEFINE_TYPE_ID(FlushProgressAction, "Tervan::Graph::AnalyzerNodeInternals::FlushProgressAction")

// Queued by an analysis thread that a stop left running, once it has ended.
class LeftWorkerEndedAction : public Redux::Action {
public:
    TERVAN_DECLARE_TYPE_ID();

    explicit LeftWorkerEndedAction(std::weak_ptr<AnalyzerCallThread> worker)
        : Redux::Action(TypeId()), mWorker(std::move(worker)) {}

    std::weak_ptr<AnalyzerCallThread> mWorker;
};

TERVAN_DEFINE_TYPE_ID(LeftWorkerEndedAction, "Tervan::Graph::AnalyzerNodeInternals::LeftWorkerEndedAction")

} // namespace

namespace Detail {

namespace {

// " in session 2 node 5", as much of it as the injector tells.
std::string PlaceOf(const DependencyInjector& injector) {
    std::string place;
    if (const auto session = injector.Get<SessionIdProvider>()) {
        place += " session " + std::to_string(session->GetSessionId());
    }
    place += NodeIdText(injector);
    return place.empty() ? place : " in" + place;
}

} // namespace

std::shared_ptr<AnalyzerNodeInternals> AnalyzerNodeInternals::Create(Redux::ReduxStore& store,
                                                                     InternalPipeDock&& dock,
                                                                     DependencyInjector injector,
                                                                     const Kernel::Configuration& configuration) {
    auto internals =
        std::make_shared<AnalyzerNodeInternals>(Key{}, store, std::move(dock), std::move(injector), configuration);
    internals->RegisterHandlers(store);
    return internals;
}

AnalyzerNodeInternals::AnalyzerNodeInternals(Key,
                                             Redux::ReduxStore& store,
                                             InternalPipeDock&& dock,
                                             DependencyInjector injector,
                                             const Kernel::Configuration& configuration)
    : mDock(std::move(dock)),
      mInjector(std::move(injector)),
      mClock(RequireProvider<ClockProvider>(mInjector)->GetClock()),
      mDispatcher(store.GetDispatcher()),
      mMemoryCallback(configuration.memoryCallback),
      mPlace(PlaceOf(mInjector)),
      mSimulationOutputs(kMaxHeldSimulationBytes, mPlace),
      mOutputs(std::make_shared<Outputs>()) {
    if (const auto teardown = mInjector.Get<TeardownDeadlineProvider>()) {
        mTeardownBegun = teardown->WhenSet([this] { AskToStopForTeardown(); });
    }
}

AnalyzerNodeInternals::~AnalyzerNodeInternals() {
    mTeardownBegun.Reset();
    // The analysis, the simulation and the text functions are stopped, waiting no longer than the grace period (or
    // the teardown's deadline) for the plug-in's calls, the analyzer's callbacks are cut off and the results released.
    // (No pass runs: the node waited for it.)
    Retired current =
        LetGo(std::nullopt, "the node's end (its removal, or its session's or the server's end)", GraceDeadline());
    AlarmHandle analysisAlarm;
    AlarmHandle simulationAlarm;
    AlarmHandle textsAlarm;
    AlarmHandle requestsAlarm;
    AnalyzerPluginList plugins;
    {
        std::lock_guard lock(mMutex);
        analysisAlarm = std::move(mAnalysisAlarm);
        simulationAlarm = std::move(mSimulationAlarm);
        textsAlarm = std::move(mTextsAlarm);
        requestsAlarm = std::move(mRequestsAlarm);
    }
    // Each cancellation waits while its alarm's function runs, which takes no lock of the node.
    analysisAlarm = AlarmHandle();
    simulationAlarm = AlarmHandle();
    textsAlarm = AlarmHandle();
    requestsAlarm = AlarmHandle();
    {
        // What the simulation outputs hold for pipes added back goes with the node, said in a line each.
        const auto hold = mSimulationGate.Hold();
        mSimulationOutputs.ReportHeld("AnalyzerNode" + NodeIdText(mInjector));
    }
    {
        std::lock_guard lock(mMutex);
        mTimeBase.reset();
        for (size_t index = kChannelCount; index-- > 0;) {
            mChannelData[index].reset();
        }
        for (size_t index = kChannelCount; index-- > 0;) {
            mStoreInterfaces[index].reset();
        }
        mOutputs.reset();
        mRequests.reset();
        plugins = std::move(mPlugins);
    }
    // The analyzer goes before its library (its instance keeps the library open), and the libraries in list order. An
    // analysis thread that still runs keeps the instance and destroys the analyzer itself when its loop returns.
    current.mWorker.reset();
    current.mAnalyzer.reset();
    for (auto& plugin : plugins) {
        plugin.reset();
    }
}

template <typename ActionType>
void AnalyzerNodeInternals::AddHandler(Redux::ReduxStore& store,
                                       void (AnalyzerNodeInternals::*handler)(Dispatcher&, const ActionType&)) {
    // Weakly: the store outlives the node's implementation.
    store.AddThunk(ActionType::TypeId(),
                   [self = weak_from_this(), handler](Dispatcher& dispatcher, const Redux::Action& action) {
                       const auto internals = self.lock();
                       if (internals == nullptr) {
                           throw std::runtime_error("The analyzer node is gone");
                       }
                       ((*internals).*handler)(dispatcher, dynamic_cast<const ActionType&>(action));
                   });
}

void AnalyzerNodeInternals::RegisterHandlers(Redux::ReduxStore& store) {
    AddHandler(store, &AnalyzerNodeInternals::LoadAnalyzers);
    AddHandler(store, &AnalyzerNodeInternals::SelectAnalyzer);
    AddHandler(store, &AnalyzerNodeInternals::SetAnalyzerSettings);
    AddHandler(store, &AnalyzerNodeInternals::StartSimulation);
    AddHandler(store, &AnalyzerNodeInternals::StopSimulation);
    AddHandler(store, &AnalyzerNodeInternals::StartAnalysis);
    AddHandler(store, &AnalyzerNodeInternals::StopAnalysis);
    AddHandler(store, &AnalyzerNodeInternals::SetDiscardDataOlderThan);
    AddHandler(store, &AnalyzerNodeInternals::ApiProviderRemoved);
    // Queued from a thread, possibly after the node is gone: then there is nothing to finish.
    store.AddThunk(LeftWorkerEndedAction::TypeId(),
                   [self = weak_from_this()](Dispatcher& dispatcher, const Redux::Action& action) {
                       if (const auto internals = self.lock()) {
                           const auto worker = dynamic_cast<const LeftWorkerEndedAction&>(action).mWorker.lock();
                           internals->FinishLeftWorker(dispatcher, worker);
                       }
                   });
}

void AnalyzerNodeInternals::WatchLeftWorker(const std::shared_ptr<AnalyzerCallThread>& worker) {
    worker->WhenIdle([dispatcher = std::weak_ptr<Dispatcher>(mDispatcher), weakWorker = std::weak_ptr(worker)] {
        if (const auto target = dispatcher.lock()) {
            target->DispatchAsync(std::make_unique<LeftWorkerEndedAction>(weakWorker));
        }
    });
}

void AnalyzerNodeInternals::FinishLeftWorker(Dispatcher& dispatcher,
                                             const std::shared_ptr<AnalyzerCallThread>& worker) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    std::shared_ptr<AnalyzerCallThread> ended;
    {
        std::lock_guard lock(mMutex);
        // Nothing when another stop or a new selection has let go of it already.
        if (worker == nullptr || mWorker != worker || worker->IsBusy()) {
            return;
        }
        ended = std::exchange(mWorker, nullptr);
    }
    if (state.mCurrentAnalyzer) {
        if (auto* ready = std::get_if<Ready>(&state.mCurrentAnalyzer->mState)) {
            ready->mIsAnalyzing = false;
        }
    }
    DispatchState(dispatcher, state);
}

std::string AnalyzerNodeInternals::AnalyzerSubject(const LoadedAnalyzerPlugin& plugin) const {
    return "analyzer " + plugin.QuotedName() + mPlace;
}

LegacyAnalyzerState AnalyzerNodeInternals::CopyState(Dispatcher& dispatcher) {
    const auto state = std::dynamic_pointer_cast<const LegacyAnalyzerState>(dispatcher.GetState());
    if (state == nullptr) {
        throw std::bad_cast();
    }
    return *state;
}

void AnalyzerNodeInternals::DispatchState(Dispatcher& dispatcher, const LegacyAnalyzerState& state) {
    dispatcher.Dispatch(SetAnalyzerNodeStateAction(state));
}

bool AnalyzerNodeInternals::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    // A consumer came or went on a "simulation" index: a pass hands over, with or without a step.
    if (mSimulationOutputs.HasHandOverDue()) {
        return true;
    }
    const int64_t now = mClock->Now();
    {
        std::lock_guard lock(mMutex);
        // What the text thread made waits to be pushed.
        if (mTextJob != TextJob::None && mTexts != nullptr && mTexts->HasMade()) {
            return true;
        }
        // The request of the text thread's render is answered at once without its texts once overdue; a request a
        // let-go analyzer's text thread had taken, at once (the text thread is free).
        if (mRequestToAnswer != nullptr ||
            (mTextJob == TextJob::Render && !mTextJobAnswered && RequestOverdue(mTextJobSince, now))) {
            return true;
        }
        // A step made waits to be pushed (or dropped, when its simulation has ended); a step falls due while the
        // generator makes none (one that takes longer than a period is not followed by steps queued behind it).
        if (mSimulation != nullptr && mSimulation->HasStep()) {
            return true;
        }
        if (mSimulating.load() && now >= mNextStepTime && (mSimulation == nullptr || !mSimulation->IsBusy())) {
            return true;
        }
        // A poll is due while an analysis exists, and also after it while frames wait to be published; a poll's next
        // record is due while the poll may send more and the text thread is free to make it.
        const bool unpublished = mResultStorage != nullptr && mFramesPublished < mResultStorage->GetNumFrames();
        if ((now >= mNextPollTime && (mWorker != nullptr || unpublished)) ||
            (mPollBytesLeft > 0 && unpublished && mTextJob == TextJob::None)) {
            return true;
        }
    }
    if (pipeStates.empty() || !pipeStates.at(Port{"requests", 0}).hasData) {
        return false;
    }
    // A request is taken while the text thread is free, or answered without its texts once overdue.
    std::lock_guard lock(mMutex);
    if (mTextJob == TextJob::None) {
        return true;
    }
    const std::optional<int64_t> since = RequestsWaitingSince(now);
    return since && RequestOverdue(*since, now);
}

void AnalyzerNodeInternals::StartExecution(Dispatcher& dispatcher) {
    const auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
    if (state == nullptr) {
        throw std::bad_cast();
    }
    {
        // Each simulation index keeps its pipe: what it held while its pipe was away goes on to the one added back.
        const auto open = mSimulationGate.Open();
        const auto port = state->mOutputPorts.find("simulation");
        mSimulationOutputs.Open(
            mDock, port != state->mOutputPorts.end() ? port->second.mAttachedIndexes : std::vector<uint64_t>{});
    }
    if (mSimulationOutputs.HasHandOverDue()) {
        // The node's work was weighed before this start: a pass hands over whether or not a step comes.
        (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
    }
    // New pipes for every attached index of the other outputs: connections of an earlier start are cut.
    auto outputs = std::make_shared<Outputs>();
    const auto connect = [this, &state](const std::string& name, auto&& attach) {
        const auto port = state->mOutputPorts.find(name);
        if (port == state->mOutputPorts.end()) {
            return;
        }
        for (const uint64_t index : port->second.mAttachedIndexes) {
            if (std::optional<PipeWriter>* slot = attach(index)) {
                PipeWriter writer;
                mDock.ConnectOutput(PipeReader(writer), name, static_cast<size_t>(index));
                slot->emplace(std::move(writer));
            }
        }
    };
    connect("results", [&outputs](uint64_t index) { return index == 0 ? &outputs->mResults : nullptr; });
    connect("frames", [&outputs](uint64_t index) { return index == 0 ? &outputs->mFrames : nullptr; });

    std::shared_ptr<PipeReader> requests;
    {
        std::lock_guard lock(mMutex);
        requests = mRequests;
    }
    if (requests == nullptr) {
        // Opened once: the dock keeps feeding this reader whatever is connected upstream later.
        requests = std::make_shared<PipeReader>(mDock.GetInputReader("requests", 0));
    }
    std::shared_ptr<Outputs> dropped;
    {
        std::lock_guard lock(mMutex);
        mRequests = std::move(requests);
        dropped = std::exchange(mOutputs, std::move(outputs));
    }
}

void AnalyzerNodeInternals::Execute(Dispatcher& dispatcher) {
    RunSimulationStep();
    {
        // What a step's push did not hand over (no step came: the simulation stopped, say).
        const auto pass = mSimulationGate.EnterPass();
        if (pass.owns_lock() && mSimulationOutputs.HasHandOverDue()) {
            std::optional<uint64_t> running;
            {
                std::lock_guard lock(mMutex);
                if (mSimulating.load()) {
                    running = mSimulationRun;
                }
            }
            mSimulationOutputs.HandOver(running);
        }
    }
    ProcessRequest();
    PublishNewFrames();
    dispatcher.Dispatch(NodeActions::CheckIfShouldProcess());
}

void AnalyzerNodeInternals::ShutdownExecution(Dispatcher&) {
    StopForShutdown("the node's stop (the graph's Stop)");
}

void AnalyzerNodeInternals::SuspendExecution(Dispatcher&) {
    StopForShutdown("an edit of the node's pipes or API connections, which restarts the node");
}

void AnalyzerNodeInternals::StopForShutdown(const char* cause) {
    // A push of simulated chunks that runs ends first: what it sends reaches the consumers it began with.
    mSimulationGate.Shut();
    if (TearingDown()) {
        // The node's end follows, and waits for the loop with everything else, to the teardown's deadline.
        AskToStopForTeardown();
        return;
    }
    // Only asked: nothing here needs the loop ended, and a wait here would come on top of the one of what follows
    // (the node's end after an edit that takes its pipes away, say). Said only for an analysis that runs: one whose
    // loop has returned, or that was stopped before, ends nothing.
    std::string subject;
    {
        std::lock_guard lock(mMutex);
        if (mWorker != nullptr && mWorker->IsBusy() && !mWorker->IsStopping() && mCurrent) {
            subject = AnalyzerSubject(mCurrent->mInstance->GetPlugin());
        }
        AskWorkerToStop();
    }
    // The state keeps showing the analysis, as a stop of the node leaves it; the line says that it has ended.
    if (!subject.empty()) {
        TERVAN_LOG("Analysis of " + subject + " stopped by " + cause +
                   ": the state still shows it (\"isAnalyzing\" true, \"processedInterval\" standing still), and a "
                   "stopped analyzer does not run again: SelectAnalyzer makes a fresh one, then SetAnalyzerSettings "
                   "and StartAnalysis run it");
    }
}

void AnalyzerNodeInternals::SetApi(std::unique_ptr<Api> api, size_t index) {
    if (dynamic_cast<DigitalStoreApi*>(api.get()) == nullptr) {
        throw TervanException("Incompatible API");
    }
    if (index >= kChannelCount) {
        throw std::out_of_range("API index out of range");
    }
    std::shared_ptr<const DigitalStoreApi> store = UniquePtrCast<DigitalStoreApi>(std::move(api));
    // An analysis that reads the replaced interface keeps it alive through its channel.
    std::lock_guard lock(mMutex);
    if (mStoreInterfaces[index] != nullptr) {
        LogStoreTakenFromAnalysis(index, "replaced", "it reads on from the store it was given");
    }
    mStoreInterfaces[index].swap(store);
}

void AnalyzerNodeInternals::ClearApi(size_t index) {
    if (index >= kChannelCount) {
        throw std::out_of_range("API index out of range");
    }
    std::shared_ptr<const DigitalStoreApi> released;
    std::lock_guard lock(mMutex);
    LogStoreTakenFromAnalysis(index, "disconnected (DisconnectApi)", "it reads on from that store");
    mStoreInterfaces[index].swap(released);
}

void AnalyzerNodeInternals::ApiProviderRemoved(Dispatcher&, const NodeActions::ApiProviderRemoved& action) {
    std::lock_guard lock(mMutex);
    if (action.mIndex < kChannelCount) {
        LogStoreTakenFromAnalysis(static_cast<size_t>(action.mIndex), "removed from the graph",
                                  "its data went with it, so reading it fails from now on");
    }
}

void AnalyzerNodeInternals::LogStoreTakenFromAnalysis(size_t index, const char* what, const char* consequence) const {
    // Only a running analysis bound to that index reads it; in a running graph the edit has stopped the analysis first
    // (the node restarts around it), which its own line says.
    if (mWorker == nullptr || !mWorker->IsBusy() || mWorker->IsStopping() || !mCurrent ||
        mChannelData[index] == nullptr) {
        return;
    }
    TERVAN_LOG("The store lent at index " + std::to_string(index) + " to " +
               AnalyzerSubject(mCurrent->mInstance->GetPlugin()) + " was " + what +
               " while its analysis reads it: " + consequence +
               "; StopAnalysis ends the analysis, and a new one needs SelectAnalyzer, SetAnalyzerSettings "
               "and StartAnalysis");
}

uint64_t AnalyzerNodeInternals::GetNumFrames() {
    std::lock_guard lock(mMutex);
    return mResultStorage == nullptr ? 0 : mResultStorage->GetNumFrames();
}

uint64_t AnalyzerNodeInternals::GetFirstFrame() {
    std::lock_guard lock(mMutex);
    return mResultStorage == nullptr ? 0 : mResultStorage->GetFirstFrame();
}

bool AnalyzerNodeInternals::FromCurrentAnalyzer() const {
    return !mLettingGo && mCurrent && mCurrent->mInstance.get() == AnalyzerInstance::Calling();
}

void AnalyzerNodeInternals::OnSetResults(AnalyzerResults* results) {
    std::unique_lock lock(mMutex);
    if (!FromCurrentAnalyzer()) {
        return;
    }
    AnalyzerResultsData* storage =
        results != nullptr ? AnalyzerNodeInternalsDummyResults::StorageOf(*results) : nullptr;
    // The same results handed over again go on from the frames already published.
    if (results == mResults && storage == mResultStorage) {
        return;
    }
    // The rows of the results let go of leave the node before any of the new results'. (A text job or render that
    // still reads them holds the plug-in's hand-over once this returns: see AnalyzerInstance::UseResults.)
    HandOverUnpublishedRows(lock);
    // An analyzer let go of meanwhile has no results of the node's to replace.
    if (!FromCurrentAnalyzer()) {
        return;
    }
    ReleaseResults();
    mResults = results;
    mResultStorage = storage;
    if (mResultStorage == nullptr) {
        return;
    }
    if (mMemoryCallback) {
        mMemoryCallback(mResultStorage->GetMemoryBytes());
        mResultStorage->SetMemoryChangeCallback([callback = mMemoryCallback](long long change) { callback(change); });
    }
}

void AnalyzerNodeInternals::OnReportProgress(U64 sample) {
    {
        std::lock_guard lock(mMutex);
        if (!FromCurrentAnalyzer()) {
            return;
        }
    }
    if (mProgress->Report(sample)) {
        QueueProgressUpdate();
    }
}

void AnalyzerNodeInternals::QueueProgressUpdate() {
    mDispatcher->DispatchAsync(std::make_unique<FlushProgressAction>(mProgress));
}

void AnalyzerNodeInternals::RegisterAnalysisAlarm() {
    // The function only queues: it runs on the alarm thread, whose cancellation a start handler may wait for while
    // it holds the dispatch lock.
    mAnalysisAlarm = AlarmHandle(*mClock, mNextPollTime, [dispatcher = std::weak_ptr<Dispatcher>(mDispatcher)] {
        if (const auto target = dispatcher.lock()) {
            target->DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
        }
    });
}

void AnalyzerNodeInternals::RegisterSimulationAlarm() {
    mSimulationAlarm = AlarmHandle(*mClock, mNextStepTime, [dispatcher = std::weak_ptr<Dispatcher>(mDispatcher)] {
        if (const auto target = dispatcher.lock()) {
            target->DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
        }
    });
}

void AnalyzerNodeInternals::LoadAnalyzers(Dispatcher& dispatcher, const LegacyAnalyzerActions::LoadAnalyzers& action) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    AnalyzerPluginList loaded = LoadAnalyzerPlugins(action.mPath);
    state.mAvailableAnalyzerPlugins.clear();
    for (const auto& plugin : loaded) {
        state.mAvailableAnalyzerPlugins.push_back(AnalyzerPlugin{plugin->GetName()});
    }
    {
        std::lock_guard lock(mMutex);
        mPlugins.swap(loaded);
    }
    // The previous entries close their libraries here, in list order, unless the current analyzer still needs its own.
    for (auto& plugin : loaded) {
        plugin.reset();
    }
    DispatchState(dispatcher, state);
}

bool AnalyzerNodeInternals::TearingDown() const {
    const auto teardown = mInjector.Get<TeardownDeadlineProvider>();
    return teardown != nullptr && teardown->Get().has_value();
}

void AnalyzerNodeInternals::AskToStopForTeardown() {
    std::shared_ptr<SimulationThread> simulation;
    std::shared_ptr<TextThread> texts;
    {
        std::lock_guard lock(mMutex);
        AskWorkerToStop();
        simulation = mSimulation;
        texts = mTexts;
    }
    if (simulation != nullptr) {
        simulation->RequestStop();
    }
    if (texts != nullptr) {
        texts->RequestStop();
    }
}

AnalyzerNodeInternals::Deadline AnalyzerNodeInternals::GraceDeadline() const {
    if (const auto teardown = mInjector.Get<TeardownDeadlineProvider>()) {
        return teardown->Within(kCallGrace);
    }
    return std::chrono::steady_clock::now() + kCallGrace;
}

AnalyzerNodeInternals::WorkerStop AnalyzerNodeInternals::StopWorker(Deadline deadline) {
    std::shared_ptr<AnalyzerCallThread> worker;
    std::string subject;
    {
        std::lock_guard lock(mMutex);
        worker = AskWorkerToStop();
        if (mCurrent) {
            subject = AnalyzerSubject(mCurrent->mInstance->GetPlugin());
        }
    }
    if (worker == nullptr) {
        return WorkerStop::NoWorker;
    }
    // A loop that has had its wait once is not waited for again, nor said again.
    const bool waited = worker->WasLeft();
    if (!worker->Wait(deadline)) {
        if (!waited) {
            TERVAN_LOG("Analysis of " + subject + " did not stop within " + std::to_string(kCallGrace.count()) +
                       " s: it is left running until it returns");
        }
        return WorkerStop::LeftRunning;
    }
    std::lock_guard lock(mMutex);
    if (mWorker == worker) {
        mWorker.reset();
    }
    return WorkerStop::Ended;
}

std::shared_ptr<AnalyzerCallThread> AnalyzerNodeInternals::AskWorkerToStop() {
    if (mWorker != nullptr) {
        mWorker->RequestStop();
        // A loop held while it hands over results goes on at once, to its next check.
        mPublished.notify_all();
    }
    return mWorker;
}

AnalyzerNodeInternals::Retired AnalyzerNodeInternals::LetGo(std::optional<SelectedAnalyzer> replacement,
                                                            const char* request,
                                                            Deadline deadline) {
    std::shared_ptr<AnalyzerInstance> instance;
    // The threads that make the analyzer's calls.
    std::vector<std::shared_ptr<AnalyzerCallThread>> threads;
    {
        std::lock_guard lock(mMutex);
        if (mCurrent) {
            instance = mCurrent->mInstance;
        }
        // From here on the analyzer's callbacks are not taken, and nothing is made for it: no thread, no text job, no
        // step.
        mLettingGo = true;
        // Its results go with it, and its rows not sent yet (a record a pass is pushing leaves before the handler's
        // state, below): passes answer renders from none and publish none. The simulation and the text jobs are the
        // analyzer's: its steps end with it (the new analyzer's state shows none running), also one being made. A
        // render request its text thread had taken is answered by the next pass all the same, as one whose texts are
        // overdue is.
        ReleaseResults();
        EndSimulation(request);
        if (mTextJob == TextJob::Render && !mTextJobAnswered) {
            mRequestToAnswer = mTextJobRequest;
        }
        mTextJob = TextJob::None;
        mTextJobRequest.reset();
        mTextJobAnswered = false;
        // In the order the line names their calls.
        threads = {std::exchange(mSimulation, nullptr), std::exchange(mTexts, nullptr), AskWorkerToStop()};
        std::erase(threads, nullptr);
    }
    // Every thread is asked to stop first (no call of the analyzer's begins from now on), then all are waited for, in
    // one loop, to the one deadline: the calls that did not return by then are said in one line and left running.
    for (const auto& thread : threads) {
        thread->RequestStop();
    }
    std::vector<const char*> left;
    for (const auto& thread : threads) {
        if (thread->Wait(deadline)) {
            continue;
        }
        // A thread that has not ended but makes no call (it is ending) is no call not returned.
        if (const char* call = thread->CallBeingMade()) {
            left.push_back(call);
        }
    }
    if (instance != nullptr) {
        LogCallsLeft(*instance, request, left);
    }
    threads.clear();
    // A thread left running goes on with its analyzer, but nothing it hands over reaches the node any more. A callback
    // in progress runs the node's own code, which the stop requested above lets end.
    if (instance != nullptr) {
        instance->Disconnect();
    }
    Retired retired;
    std::unique_lock lock(mMutex);
    // A record of its rows a pass is pushing leaves before the handler's state, so that a client receives no row of it
    // after the state that shows its successor; a pass's render from its results ends first too.
    mPublished.wait(lock, [this] { return mPushesInFlight == 0 && mSimulationPushes == 0 && mPassRenders == 0; });
    retired.mAnalyzer = std::exchange(mCurrent, std::move(replacement));
    retired.mWorker = std::exchange(mWorker, nullptr);
    mLettingGo = false;
    mStuckTextsLogged = false;
    mSlowTextsLogged = false;
    return retired;
}

void AnalyzerNodeInternals::LogCallsLeft(const AnalyzerInstance& instance,
                                         const char* request,
                                         const std::vector<const char*>& calls) const {
    if (calls.empty()) {
        return;
    }
    std::string names = calls.front();
    for (size_t index = 1; index < calls.size(); ++index) {
        names += (index + 1 == calls.size() ? " nor from " : ", ") + std::string(calls[index]);
    }
    TERVAN_LOG(std::string("Letting go of ") + AnalyzerSubject(instance.GetPlugin()) + " for " + request +
               ": it did not return from " + names + " within " + std::to_string(kCallGrace.count()) + " s, and is " +
               (calls.size() == 1 ? "left to that call, whose thread destroys it once the call returns"
                                  : "left to those calls, whose threads destroy it once the last returns"));
}

void AnalyzerNodeInternals::EndSimulation(const char* cause) {
    if (mSimulating.load() && mFailedSimulationSteps > 0 && mCurrent) {
        TERVAN_LOG("Simulation of " + AnalyzerSubject(mCurrent->mInstance->GetPlugin()) + " ended by " + cause + ": " +
                   std::to_string(mFailedSimulationSteps) + " of its " + std::to_string(mSimulationSteps) +
                   " steps failed");
    }
    mSimulating.store(false);
    ++mSimulationRun;
    mSimulationSteps = 0;
    mFailedSimulationSteps = 0;
}

void AnalyzerNodeInternals::CountStep(const SimulationThread::Step& step) {
    ++mSimulationSteps;
    if (!step.mFailed) {
        return;
    }
    // Said once per simulation: a generator that throws at every step would say it ten times a second.
    if (++mFailedSimulationSteps == 1 && mCurrent) {
        TERVAN_LOG("Simulation step failed: BuildSimulationChannels of " +
                   AnalyzerSubject(mCurrent->mInstance->GetPlugin()) + " threw" +
                   (step.mWhat ? ": " + DiagnosticText::FromClient(*step.mWhat) : std::string(" an unknown error")) +
                   "; its steps send nothing while it throws, and how many failed is said when the simulation ends");
    }
}

void AnalyzerNodeInternals::ReleaseResults() {
    if (mResultStorage != nullptr) {
        if (mMemoryCallback) {
            mMemoryCallback(-mResultStorage->GetMemoryBytes());
        }
        mResultStorage->DisconnectCallbacks();
    }
    mResults = nullptr;
    mResultStorage = nullptr;
    ++mResultsSet;
    mFramesPublished = 0;
    mPollBytesLeft = 0;
    mFrameTextFailureLogged = false;
    mBubbleTextFailureLogged = false;
    mFrameOrderLogged = false;
    // A hand-over waiting for these results' rows waits no longer.
    mPublished.notify_all();
}

} // namespace Detail

} // namespace Tervan::Graph
