#pragma once

#include "analyzer/DeviceCollection.h"
#include "analyzer_node/AnalysisProgress.h"
#include "analyzer_node/AnalyzerCallThread.h"
#include "analyzer_node/AnalyzerInstance.h"
#include "analyzer_node/AnalyzerResultTexts.h"
#include "analyzer_node/DigitalChannelData.h"
#include "analyzer_node/LoadedAnalyzerPlugin.h"
#include "analyzer_node/SampleTimeBase.h"
#include "analyzer_node/SimulationOutputs.h"
#include "analyzer_node/SimulationThread.h"
#include "analyzer_node/TextThread.h"
#include "analyzer_node/actions/LegacyAnalyzerActions.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/state/LegacyAnalyzerState.h"
#include "graph/actions/node/ApiProviderRemoved.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/engine/TeardownDeadlineProvider.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/execution/PassGate.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "stores/DigitalStoreApi.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/time/AlarmHandle.h"
#include "tervan_base/time/Clock.h"
#include "tervan_base/time/GraphTime.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class AnalyzerResults;
class AnalyzerResultsData;

namespace Tervan::Graph {
class JsonData;
}

namespace Tervan::Graph::Detail {

// The analyzer host node's implementation (see AnalyzerNode).
//
// Threads: the dispatching thread runs the handlers and the kernel operations other than Execute, serialised by the
// node's dispatch lock; a pool thread runs Execute; the node's call threads, of one kind (AnalyzerCallThread), make
// the plug-in's calls: the analysis thread its loop, which calls back through the channel data and, while its analyzer
// is the node's, through the device collection's callbacks; the simulation thread its generator; the text thread its
// text functions (frame rows, render answers), whose results a pass only pushes: no plug-in code runs on a pass; the
// clock's alarm thread runs the alarm functions, which only queue a re-evaluation of ShouldProcess.
//
// The call threads share the analyzer's instance (AnalyzerInstance: the analyzer, its plug-in and library, its device
// collection and channels); a pass holds none of it, so the analyzer is never destroyed on a pass. Whatever lets go of
// the analyzer (a selection, the node's end) does so in LetGo, which asks every call thread to stop (no call of the
// analyzer's begins after that) and waits for all of them, in one loop, at most until one deadline; whatever must have
// the analyzer to itself (a settings change, a stop of the analysis) waits for what holds it up at most kCallGrace from
// the request (or the teardown's deadline, when earlier): a call that has not returned by then keeps the instance,
// whose last holder destroys it once it returns, and no handler, node removal or destruction waits longer. A stop of
// the node (the graph's Stop, a restart around an edit) only asks the loop to stop: what needs it ended waits for it.
//
// Lock order: the node's dispatch lock, then mSimulationGate, then the instance's call gate, then mMutex, then the
// results' own mutex (inside the SDK), then the instance's uses, the simulation and text threads' and the progress's
// mutexes. No plug-in code runs under mMutex, which handlers, ShouldProcess and the destructor take: it is held only to
// read and change the members below. It is not held while the worker or a plug-in call is waited for, nor while an
// instance is disconnected, nor while dispatching into the node or pushing records.
//
// Results are the plug-in's: a thread that reads them outside mMutex (a text job, a render, a start) holds a use of
// them, registered on the analyzer's instance, and a hand-over of other results returns to the plug-in only once the
// uses of other threads have ended, since the plug-in may free the old ones then. Frame rows leave in order and only
// for the analyzer and results they belong to: the text thread builds one record at a time, and a pass pushes it only
// while its results are still the node's; whoever lets go of an analyzer waits for a push in flight before it returns,
// so that no row of that analyzer follows the handler's state. A plug-in that replaces results whose rows have not all
// left is held in that call, on its analysis thread, until they have.
class AnalyzerNodeInternals final : public DeviceCollection::Callbacks,
                                    public std::enable_shared_from_this<AnalyzerNodeInternals> {
public:
    using Dispatcher = Redux::ReduxStore::Dispatcher;

    static constexpr size_t kChannelCount = 16;
    // The longest a request waits for the plug-in's calls that hold up what it does: a stop of the analysis, and the
    // calls of the generator and text functions where a request changes the settings or lets go of the analyzer. A
    // render request waits no longer for the text thread either, and not at all for a call that has run that long.
    static constexpr auto kCallGrace = TeardownDeadlineProvider::kGrace;
    // The period of the frame poll and of the simulation step.
    static constexpr int64_t kPeriodNanoseconds = 100'000'000;
    // About the most JSON one poll's frame rows take: every connection receives them. Rows beyond it wait for the next
    // poll, in order. About 16,000 rows of a short text each.
    static constexpr size_t kMaxFrameRowBytesPerPoll = size_t{4} << 20;
    // About the most JSON one record of rows takes: a record is built under the node's lock, which the server's
    // requests to the node wait for, and a handler that lets go of an analyzer waits for the push of one. About 1,000
    // rows of a short text each.
    static constexpr size_t kMaxFrameRowBytesPerRecord = size_t{256} << 10;
    // The most the "simulation" outputs hold, together, for pipes added back (counted in the node's memory).
    static constexpr uint64_t kMaxHeldSimulationBytes = uint64_t{64} << 20;

    // Constructs the implementation and registers its handlers on `store`.
    static std::shared_ptr<AnalyzerNodeInternals> Create(Redux::ReduxStore& store,
                                                         InternalPipeDock&& dock,
                                                         DependencyInjector injector,
                                                         const Kernel::Configuration& configuration);

    // Only through Create.
    struct Key {
        explicit Key() = default;
    };
    AnalyzerNodeInternals(Key,
                          Redux::ReduxStore& store,
                          InternalPipeDock&& dock,
                          DependencyInjector injector,
                          const Kernel::Configuration& configuration);
    // Lets go of the analyzer (waiting for its calls at most the grace period, or until the teardown's deadline),
    // releases the results, cancels the alarms, releases the channels and interfaces, destroys the analyzer through its
    // plug-in (or leaves that to a call of its that still runs) and then closes the libraries that no analyzer needs.
    ~AnalyzerNodeInternals() override;

    AnalyzerNodeInternals(const AnalyzerNodeInternals&) = delete;
    AnalyzerNodeInternals& operator=(const AnalyzerNodeInternals&) = delete;

    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates);
    void StartExecution(Dispatcher& dispatcher);
    void Execute(Dispatcher& dispatcher);
    // Both stop a running analysis for good, saying so (the state keeps showing it): for the node's stop, or for its
    // restart around an edit of its pipes or interfaces.
    void ShutdownExecution(Dispatcher& dispatcher);
    void SuspendExecution(Dispatcher& dispatcher);
    void SetApi(std::unique_ptr<Api> api, size_t index);
    void ClearApi(size_t index);

    uint64_t GetNumFrames();
    uint64_t GetFirstFrame();
    // See AnalyzerNode::IsTextJobRunning and IsSimulationStepRunning.
    bool IsTextJobRunning() const;
    bool IsSimulationStepRunning() const;

    // DeviceCollection::Callbacks, on whichever thread the plug-in calls the SDK from.
    void OnSetResults(AnalyzerResults* results) override;
    void OnReportProgress(U64 sample) override;

private:
    // The analyzer instance (which keeps the plug-in it came from loaded) and the record built for it when it was
    // created.
    struct SelectedAnalyzer {
        std::shared_ptr<AnalyzerInstance> mInstance;
        CurrentAnalyzer mRecord;
    };

    using Deadline = std::chrono::steady_clock::time_point;

    // How a stop of the worker went.
    enum class WorkerStop { NoWorker, Ended, LeftRunning };

    // What the text thread does for the node.
    enum class TextJob { None, Rows, Render };

    // The writers of one start: one per attached index of "results" and "frames".
    struct Outputs {
        std::optional<PipeWriter> mResults;
        std::optional<PipeWriter> mFrames;
    };

    template <typename ActionType>
    void AddHandler(Redux::ReduxStore& store, void (AnalyzerNodeInternals::*handler)(Dispatcher&, const ActionType&));
    void RegisterHandlers(Redux::ReduxStore& store);

    // The node's state record, copied; std::bad_cast when it is not a LegacyAnalyzerState.
    static LegacyAnalyzerState CopyState(Dispatcher& dispatcher);
    // Publishes the copy's plug-in list and current analyzer.
    static void DispatchState(Dispatcher& dispatcher, const LegacyAnalyzerState& state);

    void LoadAnalyzers(Dispatcher& dispatcher, const LegacyAnalyzerActions::LoadAnalyzers& action);
    void SelectAnalyzer(Dispatcher& dispatcher, const LegacyAnalyzerActions::SelectAnalyzer& action);
    void SetAnalyzerSettings(Dispatcher& dispatcher, const LegacyAnalyzerActions::SetAnalyzerSettings& action);
    void StartSimulation(Dispatcher& dispatcher, const LegacyAnalyzerActions::StartSimulation& action);
    void StopSimulation(Dispatcher& dispatcher, const LegacyAnalyzerActions::StopSimulation& action);
    void StartAnalysis(Dispatcher& dispatcher, const LegacyAnalyzerActions::StartAnalysis& action);
    void StopAnalysis(Dispatcher& dispatcher, const LegacyAnalyzerActions::StopAnalysis& action);
    void SetDiscardDataOlderThan(Dispatcher& dispatcher, const StoreActions::SetDiscardDataOlderThan& action);
    // A store lent at `index` was removed from the graph.
    void ApiProviderRemoved(Dispatcher& dispatcher, const NodeActions::ApiProviderRemoved& action);
    // The line about a store that a running analysis reads, at `index`, taken away by `what`. Called with mMutex.
    void LogStoreTakenFromAnalysis(size_t index, const char* what, const char* consequence) const;
    // Asks the worker to stop for the node's stop (`cause`), without waiting, saying so when the analysis was running:
    // whatever next needs the loop ended (StopAnalysis, a settings change, a start, the node's end) waits for it, and
    // says so when it does not return. In its graph's teardown asks the generator's and text functions' threads too.
    void StopForShutdown(const char* cause);
    // When the node's graph begins its teardown: asks the loop and the generator's and text functions' threads to stop,
    // without waiting, so that they have until the teardown's deadline, whenever the node's end comes.
    void AskToStopForTeardown();
    // The start of an analysis whose channels are bound: Init, SetupResults, the channels with bubbles, the worker.
    // Called without mMutex.
    void RunAnalysis(LegacyAnalyzerState& state,
                     const std::shared_ptr<AnalyzerInstance>& instance,
                     const AnalyzerInstance::Channels& bound,
                     const GraphTime& startingTime);
    // A start refused because SetupResults threw `failure` (empty for something that is no std::exception): says so,
    // undoes what the start had set up and shows the analyzer NotReady with the reason. Called without mMutex.
    void RefuseStart(LegacyAnalyzerState& state, const AnalyzerInstance& instance, const std::string& failure);
    // When the state's analyzer is not ready (its settings refused), the line that says why `request` (a start) is
    // refused: the client sees only the failed action. Called with mMutex.
    void LogIfNotReady(const char* request, const LegacyAnalyzerState& state) const;
    // A worker that a stop left running has ended: it is let go of and the analysis shows as stopped.
    void FinishLeftWorker(Dispatcher& dispatcher, const std::shared_ptr<AnalyzerCallThread>& worker);

    // The record of the plug-in's new analyzer, which replaces the current one; none when no plug-in of that name is
    // loaded or it made no analyzer (the current one then stays, for the handler to let go of).
    std::optional<CurrentAnalyzer> SelectAnalyzerPlugin(const LegacyAnalyzerActions::SelectAnalyzer& action);
    std::optional<CurrentAnalyzer> CreateSelectedAnalyzer(const std::shared_ptr<const LoadedAnalyzerPlugin>& plugin);
    // After a selection that made no analyzer, which clears the state's: lets go of the node's current analyzer as
    // LetGo does (its analysis stopped), saying so, so that no analysis runs on that no request can reach (a stop
    // needs the state's analyzer). Called without mMutex.
    void LetGoOfUnselectedAnalyzer(Deadline deadline);
    // Ends a running simulation and analysis, whatever comes of the settings, then writes the values into the
    // analyzer's settings and reports the outcome in the state's current analyzer. A setting interface or
    // ApplyInterfaceValues that throws refuses the settings as ApplyInterfaceValues returning false does.
    void ApplyAnalyzerSettings(LegacyAnalyzerState& state, const std::vector<AnalyzerSettingValue>& values);
    // Ends a running simulation, ended by `cause`: no step of it is asked for or pushed any more, and when steps of it
    // failed, a line counts them. Called with mMutex.
    void EndSimulation(const char* cause);
    // A step of the running simulation taken: counted, and the first that failed said. Called with mMutex.
    void CountStep(const SimulationThread::Step& step);

    // kCallGrace from now, or the teardown's deadline when the node's graph is being torn down and that comes first.
    Deadline GraceDeadline() const;
    // Whether the node's graph is being torn down (its teardown's deadline is set).
    bool TearingDown() const;
    // Stops the worker, waiting at most until `deadline` (not at all for one a wait ran out on before): an ended
    // worker is let go of; one that does not end is left running, which the first wait that runs out says. Called
    // without mMutex.
    WorkerStop StopWorker(Deadline deadline);
    // Asks the worker, if any, to stop, without waiting, and returns it. Called with mMutex.
    std::shared_ptr<AnalyzerCallThread> AskWorkerToStop();
    // An analyzer taken out of the node, with its worker. Letting go of them joins an ended worker and destroys the
    // analyzer, unless its thread still runs: the thread then does both when its loop returns.
    struct Retired {
        std::optional<SelectedAnalyzer> mAnalyzer;
        // Released first.
        std::shared_ptr<AnalyzerCallThread> mWorker;
    };
    // The one way the node lets go of its analyzer: ends the simulation, asks the call threads (the loop's, the
    // generator's and the text functions') to stop, so that no call of the analyzer's begins any more, waits for all of
    // them in one loop, at most until `deadline`, and writes one line naming each call that did not return (the
    // analyzer is left to them: the last to return destroys it); then cuts the
    // analyzer's callbacks off, releases the results, waits for a pass's work on the analyzer in flight (no row of it
    // leaves after this returns), and puts `replacement` in its place. A render request its text thread had taken is
    // answered by the next pass, from what follows. `request` names what lets go. Called without mMutex; the caller
    // lets go of what it returns without mMutex too.
    Retired LetGo(std::optional<SelectedAnalyzer> replacement, const char* request, Deadline deadline);
    // The line of LetGo about the calls of `instance` that did not return (nothing when all did).
    void LogCallsLeft(const AnalyzerInstance& instance,
                      const char* request,
                      const std::vector<const char*>& calls) const;
    // Has a worker that a stop left running queue LeftWorkerEndedAction once its loop has returned.
    void WatchLeftWorker(const std::shared_ptr<AnalyzerCallThread>& worker);
    // Reports the result storage as released and disconnects it; the frames published start again at 0. Called with
    // mMutex.
    void ReleaseResults();
    // Builds the channel data of every connected store and hands it to the current analyzer's device collection.
    // With mMutex, a current analyzer, and no worker.
    void BindChannels();
    // Gives the analyzer's device collection the sample rate of the time-base channel's store, when that store has a
    // sampling configuration (rounded to the SDK's 32 bits); leaves it as it is otherwise. Needs mMutex and no worker.
    void SetSampleRate(DeviceCollection& devices) const;
    // Logs each channel setting of the analyzer that names a channel the analysis cannot read (no store lent at its
    // index among `bound`). Needs no worker; called without mMutex.
    void LogChannelsWithoutStore(Analyzer& analyzer, const AnalyzerInstance::Channels& bound) const;

    // Before results are let go of (with `lock` on mMutex): when their frames have not all been published, waits on
    // the analysis thread, while its analysis is not stopped, until the polls have published them; elsewhere, or
    // once stopped, drops the rest, saying so.
    void HandOverUnpublishedRows(std::unique_lock<std::mutex>& lock);
    // Whether the calling thread is in a callback of the current analyzer (not of one let go of, or being let go of).
    // Called with mMutex.
    bool FromCurrentAnalyzer() const;
    // Whether the caller may wait for the polls in HandOverUnpublishedRows: the current analysis's thread, not asked
    // to stop. Called with mMutex.
    bool MayWaitForPolls() const;
    // "analyzer "Name" in session 2 node 5", for the lines about `plugin`'s analyzer.
    std::string AnalyzerSubject(const LoadedAnalyzerPlugin& plugin) const;
    // The line about the first exception out of the current analyzer's text function `function` for the results set:
    // `title`, the function, whose it is, the frame and what it threw, then `consequence`. Called with mMutex.
    void LogTextFailure(const char* title,
                        const char* function,
                        const AnalyzerResultTexts::TextFailure& failure,
                        const char* consequence) const;

    // The line about the first frame of the result storage's that ends before the frame added before it, once per
    // results set. Called with mMutex.
    void LogFramesOutOfOrder();

    // Both with mMutex: an alarm at the next poll (step) time, replacing the one set before.
    void RegisterAnalysisAlarm();
    void RegisterSimulationAlarm();
    // With mMutex: hands the simulation thread the next step when it is due and the thread is free.
    void RequestSimulationStep();
    // Queues the progress update that takes the latest interval of mProgress.
    void QueueProgressUpdate();

    // The passes' work; each returns at once when it is not due.
    void RunSimulationStep();
    // Answers one record of "requests": pushes an answer the text thread made, or hands it the next request, or answers
    // one at once without its texts while a text function has not returned for kCallGrace.
    void ProcessRequest();
    // Pushes a record of rows the text thread made, and hands it the next one to make.
    void PublishNewFrames();

    // The text thread, made for the current analyzer when first needed. With mMutex and a current analyzer.
    TextThread& Texts();
    // Whether the text thread's call into the plug-in in flight has run for kCallGrace of the clock's time at `now`.
    // With mMutex.
    bool TextCallOverdue(int64_t now) const;
    // Whether a render request that has waited for the text thread since `since` is answered at `now` without its
    // texts: it has waited kCallGrace, or the call in flight has run that long. With mMutex.
    bool RequestOverdue(int64_t since, int64_t now) const;
    // Records the job handed to the text thread; a render's, for its request, which has waited since `since`, with an
    // alarm for when it would be overdue. With mMutex.
    void BeginTextJob(TextJob job,
                      int64_t since,
                      std::shared_ptr<const LegacyAnalyzer::RenderRequestData> request = nullptr);
    // Since when a request has waited on "requests" (noted at `now` when none was, with an alarm for when it would be
    // overdue); none when none waits. With mMutex.
    std::optional<int64_t> RequestsWaitingSince(int64_t now);
    // The next render request to answer: one a let-go analyzer's text thread had taken, else the next record of
    // "requests" (null when none waits); once none waits any more, none has waited since. With mMutex.
    std::shared_ptr<const Data> NextRequest();
    // Whether a request waits to be answered. With mMutex.
    bool RequestWaits() const;
    // The line, once per analyzer for each kind, about render request `id` answered at `now` without its texts:
    // the call in flight has not returned for kCallGrace, or the text thread's calls (for this request's own job when
    // `ownJob`) had not all returned. With mMutex.
    void LogAnsweredWithoutTexts(uint64_t id, int64_t now, bool ownJob);
    // What answering `request` takes, with mMutex: false when it is not answered at all (no time base yet, said once).
    // Otherwise `render` holds the current results (null when none are set, for an empty answer) and what to place
    // them with.
    bool PrepareRender(const LegacyAnalyzer::RenderRequestData& request, TextThread::Render& render);
    // Says, once per text job's result set, that a text function threw. With mMutex.
    void LogTextFailures(const TextThread::RenderMade& made);
    // Pushes `result` on "results" (nothing without a pipe there).
    void PushAnswer(const std::shared_ptr<Outputs>& outputs, std::shared_ptr<LegacyAnalyzer::RenderResultData> result);

    InternalPipeDock mDock;
    DependencyInjector mInjector;
    std::shared_ptr<Clock> mClock;
    // The store's external dispatcher, for the alarm and worker threads.
    std::shared_ptr<Dispatcher> mDispatcher;
    const std::function<void(int64_t)> mMemoryCallback;
    // " in session 2 node 5", or as much of it as the injector tells; empty outside a graph.
    const std::string mPlace;
    // Of the node's graph's teardown: AskToStopForTeardown when it begins. Released first by the destructor.
    CallbackRegistration mTeardownBegun;

    // The simulation's outputs, kept for the node's life. A pass pushes them while it holds the gate; the starts, the
    // stops and the destructor take the gate, and so wait for that push.
    PassGate mSimulationGate;
    SimulationOutputs mSimulationOutputs;

    // Guards every member below (see the class comment for the lock order).
    mutable std::mutex mMutex;
    AnalyzerPluginList mPlugins;
    std::optional<SelectedAnalyzer> mCurrent;
    // While LetGo lets go of mCurrent's analyzer: its callbacks are not taken, and nothing is made for it (no thread,
    // text job or step), so that nothing of it outlives its let-go.
    bool mLettingGo = false;
    std::string mAnalyzerId;
    std::shared_ptr<Outputs> mOutputs;
    // The reader of "requests", opened at the first start and kept for the node's life.
    std::shared_ptr<PipeReader> mRequests;
    std::array<std::shared_ptr<const DigitalStoreApi>, kChannelCount> mStoreInterfaces;
    // Shared with the current analyzer's device collection.
    AnalyzerInstance::Channels mChannelData;
    // The channel of the lowest bound index: every sample and time conversion of the node uses its store's
    // configuration.
    std::shared_ptr<DigitalChannelData> mTimeBase;
    AnalyzerResults* mResults = nullptr;
    AnalyzerResultsData* mResultStorage = nullptr;
    // Counts the results sets let go of: names the set of mResults to the text thread's jobs.
    uint64_t mResultsSet = 0;
    // The analysis thread of the current analyzer, from the start of an analysis to its stop; one whose loop has
    // returned stays until then.
    std::shared_ptr<AnalyzerCallThread> mWorker;
    // Nanoseconds since the epoch.
    int64_t mNextPollTime = 0;
    // Of the result storage set: its frames below this index have been published (or skipped).
    uint64_t mFramesPublished = 0;
    // What the current poll may still send, in JSON bytes of rows: one record leaves per pass.
    size_t mPollBytesLeft = 0;
    // Records of rows built by a poll and not yet pushed.
    int mPushesInFlight = 0;
    // Of the results set: whether a line has said that their table or bubble text function threw.
    bool mFrameTextFailureLogged = false;
    bool mBubbleTextFailureLogged = false;
    // Of the results set: whether a line has said that a frame of theirs came out of order.
    bool mFrameOrderLogged = false;
    // Whether a line has said that a render request went unanswered for want of a bound channel; cleared once one is
    // bound.
    bool mUnplacedRequestLogged = false;
    // Notified, with mMutex, when a poll has published frames or ended its push, when a pass's render ends, and when a
    // stop is requested.
    std::condition_variable mPublished;
    std::atomic<bool> mSimulating{false};
    // Told apart by their number: a step made for a simulation that has ended since is dropped.
    uint64_t mSimulationRun = 0;
    // Of the running simulation: the steps taken, and those whose generator threw.
    uint64_t mSimulationSteps = 0;
    uint64_t mFailedSimulationSteps = 0;
    // The current analyzer's generator thread, from its first step asked for.
    std::shared_ptr<SimulationThread> mSimulation;
    // Simulation steps being pushed.
    int mSimulationPushes = 0;
    // The current analyzer's text thread, from its first job.
    std::shared_ptr<TextThread> mTexts;
    // The text thread's job (none when it has none, or what it made has been taken); for a render its request, since
    // when that has waited, in the clock's time, and whether it was answered without its texts (its job then ends at
    // its next call).
    TextJob mTextJob = TextJob::None;
    int64_t mTextJobSince = 0;
    std::shared_ptr<const LegacyAnalyzer::RenderRequestData> mTextJobRequest;
    bool mTextJobAnswered = false;
    // Since when a request has waited on "requests" (none when none waits), in the clock's time.
    std::optional<int64_t> mRequestsWaitingSince;
    // A render request a let-go analyzer's text thread had taken and not answered: answered before the next one.
    std::shared_ptr<const LegacyAnalyzer::RenderRequestData> mRequestToAnswer;
    // Whether a line has said that the current analyzer's renders are answered without texts: for a call that has not
    // returned, and for calls that had not all returned.
    bool mStuckTextsLogged = false;
    bool mSlowTextsLogged = false;
    // Renders without texts that a pass makes from the current analyzer's results.
    int mPassRenders = 0;
    int64_t mNextStepTime = 0;
    uint32_t mStepSamples = 0;
    uint64_t mTargetSample = 0;
    uint32_t mSimulationRate = 0;
    AlarmHandle mAnalysisAlarm;
    AlarmHandle mSimulationAlarm;
    // When the render request of the text thread's job, and a request waiting on "requests", would be overdue.
    AlarmHandle mTextsAlarm;
    AlarmHandle mRequestsAlarm;

    // Has a lock of its own (a leaf); shared with the queued updates.
    const std::shared_ptr<AnalysisProgress> mProgress = std::make_shared<AnalysisProgress>();
};

} // namespace Tervan::Graph::Detail
