// The analyzer host node's analysis and simulation runs: their handlers, the worker, the alarms and the passes' work.
#include "analyzer_node/detail/AnalyzerNodeInternals.h"

#include "analyzer/Analyzer.h"
#include "analyzer/Analyzer2.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/results/AnalyzerResultsData.h"
#include "analyzer/settings/AnalyzerSettingInterface.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer_node/AnalyzerSettingInterfaces.h"
#include "analyzer_node/detail/PluginText.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/diagnostics/ServerThreadActivity.h"

#include <gsl/gsl>

#include <algorithm>
#include <any>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

namespace {

// The reason a start refused shows when SetupResults threw something that is no std::exception.
constexpr const char* kSetupFailedWithoutMessage = "The analyzer's SetupResults failed with an unknown error";
// The highest simulation rate the SDK's 32-bit rate holds, plus one.
constexpr double kSimulationRateLimit = 4294967296.0;
// The rate from which on a store's rate rounds to more than the SDK's 32-bit rate holds.
constexpr double kSampleRateLimit = 4294967295.5;

// The ready status of the state's current analyzer; "Unexpected index" when there is none or it is not ready.
Ready& RequireReady(LegacyAnalyzerState& state) {
    if (state.mCurrentAnalyzer) {
        if (auto* ready = std::get_if<Ready>(&state.mCurrentAnalyzer->mState)) {
            return *ready;
        }
    }
    throw std::runtime_error("Unexpected index");
}

} // namespace

void AnalyzerNodeInternals::StartAnalysis(Dispatcher& dispatcher, const LegacyAnalyzerActions::StartAnalysis& action) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    bool askedToStop = false;
    {
        std::lock_guard lock(mMutex);
        askedToStop = mWorker != nullptr && mWorker->IsStopping();
    }
    // A loop that the node's stop asked to stop is waited for here, as a StopAnalysis waits for it (a loop left
    // running is not waited for again): once it has returned, the start is refused below as after any stop.
    if (askedToStop) {
        StopWorker(GraceDeadline());
    }
    std::shared_ptr<AnalyzerInstance> instance;
    AnalyzerInstance::Channels bound;
    {
        std::lock_guard lock(mMutex);
        if (!mCurrent) {
            TERVAN_LOG("StartAnalysis: no analyzer is selected");
        } else if (mWorker == nullptr && mCurrent->mInstance->WasStopRequested()) {
            // The SDK's stop request is final: this analyzer's loop would end at its first check, and the state would
            // show an analysis that never follows the data. Refused as such, with the remedy; its results stay.
            TERVAN_LOG(
                "StartAnalysis refused: " + AnalyzerSubject(mCurrent->mInstance->GetPlugin()) +
                " has been stopped, and a stopped analyzer does not run again; SelectAnalyzer makes a fresh one");
            if (state.mCurrentAnalyzer) {
                if (auto* ready = std::get_if<Ready>(&state.mCurrentAnalyzer->mState)) {
                    ready->mIsAnalyzing = false;
                }
            }
        } else if (mWorker == nullptr) {
            // Checked before anything runs, rather than once the worker has started: a start refused for an analyzer
            // that is not ready (its settings refused) runs none of the plug-in's code, on settings the host refused.
            LogIfNotReady("StartAnalysis", state);
            RequireReady(state);
            BindChannels();
            instance = mCurrent->mInstance;
            bound = mChannelData;
            SetSampleRate(instance->GetDevices());
        }
    }
    if (instance != nullptr) {
        RunAnalysis(state, instance, bound, action.mStartingTime);
    }
    DispatchState(dispatcher, state);
}

void AnalyzerNodeInternals::RunAnalysis(LegacyAnalyzerState& state,
                                        const std::shared_ptr<AnalyzerInstance>& instance,
                                        const AnalyzerInstance::Channels& bound,
                                        const GraphTime& startingTime) {
    // The plug-in's calls run without mMutex. No other handler runs meanwhile and the analysis has not started; the
    // generator and the text functions may run, as the plug-in's contract has its generator run beside the analysis.
    Analyzer& analyzer = instance->GetAnalyzer();
    LogChannelsWithoutStore(analyzer, bound);
    analyzer.Init(&instance->GetDevices(), nullptr, nullptr);
    // The plug-in may hand over its results here (OnSetResults, on this thread).
    if (auto* second = dynamic_cast<Analyzer2*>(&analyzer)) {
        std::optional<std::string> failure;
        try {
            const ServerThreadActivity::PluginCall inCall("SetupResults", AnalyzerSubject(instance->GetPlugin()));
            second->SetupResults();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = std::string();
        }
        if (failure) {
            RefuseStart(state, *instance, *failure);
            return;
        }
    }
    // The channels that show bubbles, read before the loop runs, which may replace the results.
    std::vector<int32_t> bubbles;
    AnalyzerResults* results = nullptr;
    AnalyzerInstance::ResultsUse use;
    {
        std::lock_guard lock(mMutex);
        results = mResults;
        if (results != nullptr) {
            use = instance->UseResults(results, std::this_thread::get_id());
        }
    }
    if (results != nullptr) {
        for (U32 index = 0; index < kChannelCount; ++index) {
            Channel channel(0, index, ChannelDataType::Digital);
            if (results->DoBubblesAppearOnChannel(channel)) {
                bubbles.push_back(static_cast<int32_t>(index));
            }
        }
        use = AnalyzerInstance::ResultsUse();
    }
    std::lock_guard lock(mMutex);
    mProgress->Begin(mTimeBase, startingTime);
    mNextPollTime = mClock->Now() + kPeriodNanoseconds;
    // The frames published are not counted afresh here: the count belongs to the results object and starts again
    // only when the plug-in hands over another one (OnSetResults).
    // Asking it to stop gives the analyzer the SDK's stop request, which its loop checks.
    mWorker = std::make_shared<AnalyzerCallThread>(instance, nullptr,
                                                   [](AnalyzerInstance& stopped) { stopped.RequestStop(); });
    // Anything the plug-in's loop throws besides the SDK's own stop ends only the analysis.
    mWorker->Request(
        "RunAnalysis",
        [subject = AnalyzerSubject(instance->GetPlugin())](AnalyzerCallThread::Context& context) -> std::any {
            context.CheckStop();
            try {
                context.Instance().GetAnalyzer().InitialWorkerThread();
            } catch (const std::exception& error) {
                TERVAN_LOG("Analysis of " + subject +
                           " ended with an error: " + DiagnosticText::FromClient(error.what()));
            } catch (...) {
                TERVAN_LOG("Analysis of " + subject + " ended with an unknown error");
            }
            return {};
        });
    Ready& ready = RequireReady(state);
    ready.mIsAnalyzing = true;
    ready.mChannelsWithBubbles = std::move(bubbles);
    ready.mProcessedInterval.reset();
    RegisterAnalysisAlarm();
}

void AnalyzerNodeInternals::RefuseStart(LegacyAnalyzerState& state,
                                        const AnalyzerInstance& instance,
                                        const std::string& failure) {
    std::lock_guard lock(mMutex);
    TERVAN_LOG("StartAnalysis refused: SetupResults of " + AnalyzerSubject(instance.GetPlugin()) + " threw" +
               (failure.empty() ? std::string(" an unknown error") : ": " + DiagnosticText::FromClient(failure)) +
               "; the analyzer shows NotReady, with that reason, until SetAnalyzerSettings takes its settings again");
    // Nothing of the start stays: results handed over before the throw are let go of, and a simulation that runs
    // ends, since the status that follows cannot show it.
    ReleaseResults();
    EndSimulation("StartAnalysis");
    if (state.mCurrentAnalyzer) {
        state.mCurrentAnalyzer->mSettings.mSettingsChangeFailedString =
            failure.empty() ? std::string(kSetupFailedWithoutMessage) : PluginText::ValidUtf8(failure);
        state.mCurrentAnalyzer->mState = NotReady{};
    }
}

void AnalyzerNodeInternals::LogIfNotReady(const char* request, const LegacyAnalyzerState& state) const {
    if (!mCurrent || !state.mCurrentAnalyzer || std::holds_alternative<Ready>(state.mCurrentAnalyzer->mState)) {
        return;
    }
    const std::string reason = state.mCurrentAnalyzer->mSettings.mSettingsChangeFailedString.value_or("");
    TERVAN_LOG(std::string(request) + " refused: " + AnalyzerSubject(mCurrent->mInstance->GetPlugin()) +
               " is not ready, its settings were refused" +
               (reason.empty() ? std::string() : ": " + DiagnosticText::FromClient(reason)));
}

void AnalyzerNodeInternals::StopAnalysis(Dispatcher& dispatcher, const LegacyAnalyzerActions::StopAnalysis&) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    // The results, the frames published and the channels stay: stored results can still be drawn and published.
    switch (StopWorker(GraceDeadline())) {
        case WorkerStop::Ended:
            RequireReady(state).mIsAnalyzing = false;
            break;
        case WorkerStop::LeftRunning: {
            // The analysis shows as running until its loop has returned.
            std::shared_ptr<AnalyzerCallThread> worker;
            {
                std::lock_guard lock(mMutex);
                worker = mWorker;
            }
            if (worker != nullptr) {
                WatchLeftWorker(worker);
            }
            break;
        }
        case WorkerStop::NoWorker:
            break;
    }
    DispatchState(dispatcher, state);
}

void AnalyzerNodeInternals::StartSimulation(Dispatcher& dispatcher,
                                            const LegacyAnalyzerActions::StartSimulation& action) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    {
        std::lock_guard lock(mMutex);
        if (!mSimulating.load() && mCurrent) {
            // Refused before the node is set simulating: a refused start must leave no steps running.
            LogIfNotReady("StartSimulation", state);
            Ready& ready = RequireReady(state);
            const double rate = action.mSamplingConfiguration.mSampleRate;
            if (!std::isfinite(rate) || rate < 1.0 || rate >= kSimulationRateLimit) {
                throw std::invalid_argument("Simulation sample rate must lie between 1 and 4294967295");
            }
            mSimulationRate = static_cast<uint32_t>(rate);
            mStepSamples = static_cast<uint32_t>(0.1 * rate);
            mTargetSample = mStepSamples;
            mNextStepTime = mClock->Now() + kPeriodNanoseconds;
            ++mSimulationRun;
            mSimulationSteps = 0;
            mFailedSimulationSteps = 0;
            mSimulating.store(true);
            ready.mIsSimulating = true;
            RegisterSimulationAlarm();
        }
    }
    DispatchState(dispatcher, state);
}

void AnalyzerNodeInternals::StopSimulation(Dispatcher& dispatcher, const LegacyAnalyzerActions::StopSimulation&) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    bool stopped = false;
    {
        // The pending alarm stays; when it fires, there is no step to run. A step being made is not waited for: it
        // is dropped once made. One being pushed is, so that no chunk follows the state that shows no simulation.
        std::unique_lock lock(mMutex);
        stopped = mSimulating.load();
        if (stopped) {
            EndSimulation("StopSimulation");
        }
        mPublished.wait(lock, [this] { return mSimulationPushes == 0; });
    }
    // A stop that ended a simulation is answered whatever the status: one that is not ready shows none running.
    if (stopped && state.mCurrentAnalyzer) {
        if (auto* ready = std::get_if<Ready>(&state.mCurrentAnalyzer->mState)) {
            ready->mIsSimulating = false;
        }
    }
    DispatchState(dispatcher, state);
}

void AnalyzerNodeInternals::SetDiscardDataOlderThan(Dispatcher&, const StoreActions::SetDiscardDataOlderThan& action) {
    std::lock_guard lock(mMutex);
    if (mResultStorage == nullptr || mTimeBase == nullptr) {
        return;
    }
    // A time before sample 0 discards nothing (as a sample number it would wrap around and discard every frame).
    const int64_t sample = mTimeBase->TimeToSample(action.mDiscardOlderThan);
    mResultStorage->DiscardFramesOlderThan(static_cast<U64>(std::max<int64_t>(sample, 0)));
}

void AnalyzerNodeInternals::BindChannels() {
    mTimeBase.reset();
    for (size_t index = 0; index < kChannelCount; ++index) {
        mChannelData[index] =
            mStoreInterfaces[index] ? std::make_shared<DigitalChannelData>(mStoreInterfaces[index]) : nullptr;
        if (mTimeBase == nullptr) {
            mTimeBase = mChannelData[index];
        }
    }
    if (mTimeBase != nullptr) {
        mUnplacedRequestLogged = false;
    }
    mCurrent->mInstance->BindChannels(mChannelData);
}

void AnalyzerNodeInternals::SetSampleRate(DeviceCollection& devices) const {
    // Set before the worker starts and left alone while it runs: the collection has no lock. The time base is the
    // channel of the lowest index bound.
    const auto bound =
        std::find_if(mChannelData.begin(), mChannelData.end(), [](const auto& channel) { return channel != nullptr; });
    if (bound == mChannelData.end()) {
        return;
    }
    const auto& store = mStoreInterfaces[static_cast<size_t>(bound - mChannelData.begin())];
    if (store == nullptr || !store->HasSamplingConfiguration()) {
        return;
    }
    const double rate = store->GetSamplingConfiguration().mSampleRate;
    if (!std::isfinite(rate) || rate < 0.0) {
        return;
    }
    devices.SetSampleRate(rate >= kSampleRateLimit ? std::numeric_limits<U32>::max()
                                                   : static_cast<U32>(std::llround(rate)));
}

void AnalyzerNodeInternals::LogChannelsWithoutStore(Analyzer& analyzer, const AnalyzerInstance::Channels& bound) const {
    AnalyzerSettings* settings = analyzer.GetAnalyzerSettings();
    const U32 count = settings == nullptr ? 0 : settings->GetSettingsInterfacesCount();
    for (U32 index = 0; index < count; ++index) {
        AnalyzerSettingInterface* setting = settings->GetSettingsInterface(index);
        const std::optional<Channel> channel =
            setting == nullptr ? std::nullopt : AnalyzerSettingInterfaces::ChosenChannel(*setting);
        // What Analyzer::GetAnalyzerChannelData serves: digital channels of device 0 bound to a store.
        if (!channel || (channel->mDeviceId == 0 && channel->mDataType == ChannelDataType::Digital &&
                         channel->mChannelIndex < kChannelCount && bound[channel->mChannelIndex] != nullptr)) {
            continue;
        }
        TERVAN_LOG("StartAnalysis: the setting \"" + DiagnosticText::FromClient(setting->GetTitle()) +
                   "\" names channel " + std::to_string(channel->mChannelIndex) +
                   ", to which no store is lent: the analyzer reads nothing from it");
    }
}

void AnalyzerNodeInternals::RunSimulationStep() {
    // A pass that began after a stop of the node pushes nothing, and takes no step: it waits for the next start.
    const auto pass = mSimulationGate.EnterPass();
    if (!pass.owns_lock()) {
        return;
    }
    std::optional<SimulationThread::Step> step;
    {
        std::lock_guard lock(mMutex);
        if (mSimulation != nullptr) {
            step = mSimulation->TakeStep();
        }
        // A step of a simulation that has ended since it was asked for is dropped.
        if (step && (!mSimulating.load() || step->mRun != mSimulationRun)) {
            step.reset();
        }
        if (step) {
            CountStep(*step);
            ++mSimulationPushes;
        }
        RequestSimulationStep();
    }
    if (!step) {
        return;
    }
    // Counted out even when a consumer's callback throws: a stop waits for the count.
    const auto pushed = gsl::finally([this] {
        std::lock_guard lock(mMutex);
        --mSimulationPushes;
        mPublished.notify_all();
    });
    mSimulationOutputs.Push(step->mChunks, step->mRun);
}

bool AnalyzerNodeInternals::IsSimulationStepRunning() const {
    std::lock_guard lock(mMutex);
    return mSimulation != nullptr && (mSimulation->IsBusy() || mSimulation->HasStep());
}

void AnalyzerNodeInternals::RequestSimulationStep() {
    if (!mSimulating.load() || !mCurrent || mClock->Now() < mNextStepTime) {
        return;
    }
    if (mSimulation == nullptr) {
        // Its function only queues: the thread may outlive the node.
        mSimulation = std::make_shared<SimulationThread>(
            mCurrent->mInstance, [dispatcher = std::weak_ptr<Dispatcher>(mDispatcher)] {
                if (const auto target = dispatcher.lock()) {
                    target->DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
                }
            });
    }
    if (!mSimulation->RequestStep(SimulationThread::StepRequest{mTargetSample, mSimulationRate, mSimulationRun})) {
        return;
    }
    // From the previous due time: a node woken late asks for one overdue step at a time until it has caught up.
    mNextStepTime += kPeriodNanoseconds;
    mTargetSample += mStepSamples;
    RegisterSimulationAlarm();
}

} // namespace Tervan::Graph::Detail
