#include "analyzer_node/SimulationThread.h"

#include "analyzer/Analyzer.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer_node/SimulatedChannelData.h"
#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <algorithm>
#include <exception>

namespace Tervan::Graph {

SimulationThread::SimulationThread(std::shared_ptr<AnalyzerInstance> instance, std::function<void()> onStepMade)
    : mThread(&SimulationThread::Run, std::move(instance), mShared, std::move(onStepMade)) {}

SimulationThread::~SimulationThread() {
    bool ended = false;
    {
        std::lock_guard lock(mShared->mMutex);
        mShared->mStopping = true;
        if (mShared->mRequest) {
            // Asked for and not begun: dropped.
            mShared->mRequest.reset();
            mShared->mBusy = false;
        }
        mShared->mChanged.notify_all();
        // A thread that makes no step ends at once: waiting for it costs nothing.
        ended = mShared->mEnded || !mShared->mBusy;
    }
    if (!mThread.joinable()) {
        return;
    }
    if (ended) {
        mThread.join();
    } else {
        // The thread holds everything it uses.
        mThread.detach();
    }
}

void SimulationThread::Run(std::shared_ptr<AnalyzerInstance> instance,
                           std::shared_ptr<Shared> shared,
                           std::function<void()> onStepMade) noexcept {
    const AlternateSignalStack signalStack;
    for (;;) {
        StepRequest request;
        {
            std::unique_lock lock(shared->mMutex);
            shared->mChanged.wait(lock, [&shared] { return shared->mStopping || shared->mRequest.has_value(); });
            if (shared->mStopping) {
                break;
            }
            request = *std::exchange(shared->mRequest, std::nullopt);
        }
        Step step = MakeStep(*instance, request);
        {
            std::lock_guard lock(shared->mMutex);
            shared->mStep = std::move(step);
            shared->mBusy = false;
            shared->mChanged.notify_all();
            if (shared->mStopping) {
                break;
            }
        }
        if (onStepMade) {
            onStepMade();
        }
    }
    // The last share destroys the analyzer here, before the thread counts as ended.
    instance.reset();
    std::lock_guard lock(shared->mMutex);
    shared->mEnded = true;
    shared->mChanged.notify_all();
}

SimulationThread::Step SimulationThread::MakeStep(AnalyzerInstance& instance, const StepRequest& request) {
    Step step;
    step.mRun = request.mRun;
    // The generator reads the analyzer's settings: no settings change runs meanwhile.
    const AnalyzerCallGate::Call call = instance.Calls().EnterShared("BuildSimulationChannels");
    SimulationChannelDescriptor* descriptors = nullptr;
    U32 count = 0;
    try {
        count =
            instance.GetAnalyzer().BuildSimulationChannels(request.mTargetSample, request.mSampleRate, &descriptors);
    } catch (const std::exception& error) {
        // The step passes without data, so a plug-in that keeps failing does not keep the node busy.
        TERVAN_LOG("Simulation step failed: " + DiagnosticText::FromClient(error.what()));
        return step;
    } catch (...) {
        TERVAN_LOG("Simulation step failed with an unknown error");
        return step;
    }
    if (descriptors == nullptr) {
        return step;
    }
    for (size_t index = 0; index < std::min<size_t>(count, kChannelCount); ++index) {
        auto* data = static_cast<SimulationChannelDescriptorData*>(descriptors[index].GetData());
        step.mChunks.emplace_back(index, MakeDigitalDataFromSimulationData(*data));
        data->ClearTransitions();
    }
    return step;
}

bool SimulationThread::RequestStep(const StepRequest& request) {
    std::lock_guard lock(mShared->mMutex);
    if (mShared->mStopping || mShared->mBusy || mShared->mStep) {
        return false;
    }
    mShared->mRequest = request;
    mShared->mBusy = true;
    mShared->mChanged.notify_all();
    return true;
}

bool SimulationThread::IsBusy() const {
    std::lock_guard lock(mShared->mMutex);
    return mShared->mBusy;
}

bool SimulationThread::HasStep() const {
    std::lock_guard lock(mShared->mMutex);
    return mShared->mStep.has_value();
}

std::optional<SimulationThread::Step> SimulationThread::TakeStep() {
    std::lock_guard lock(mShared->mMutex);
    return std::exchange(mShared->mStep, std::nullopt);
}

bool SimulationThread::Stop(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mShared->mMutex);
        mShared->mStopping = true;
        if (mShared->mRequest) {
            // Asked for and not begun: dropped.
            mShared->mRequest.reset();
            mShared->mBusy = false;
        }
        mShared->mChanged.notify_all();
        if (!mShared->mChanged.wait_until(lock, deadline, [this] { return mShared->mEnded; })) {
            return false;
        }
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    return true;
}

} // namespace Tervan::Graph
