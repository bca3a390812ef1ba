// The Analyzer2 test plug-in: one frame per high pulse of the input channel (first data word: its width), a marker at
// each rising edge, progress at each falling edge, and results set up before the worker starts.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "PulseAnalyzerResults.h"
#include "PulseAnalyzerSettings.h"
#include "PulseSimulation.h"
#include "analyzer/Analyzer2.h"
#include "analyzer/channels/AnalyzerChannelData.h"

namespace {

class PulseAnalyzer : public Analyzer2 {
public:
    PulseAnalyzer() { SetAnalyzerSettings(&mSettings); }
    ~PulseAnalyzer() override = default;

    void SetupResults() override {
        mResults = std::make_unique<PulseAnalyzerResults>(mSettings);
        SetAnalyzerResults(mResults.get());
        mResults->AddChannelBubblesWillAppearOn(mSettings.mInputChannel);
    }

    void RunAnalysis() override {
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInputChannel);
        if (data == nullptr || mResults == nullptr) {
            throw std::runtime_error("Pulse analysis has no input");
        }
        std::optional<U64> risingEdge;
        for (;;) {
            CheckIfThreadShouldExit();
            if (!data->DoMoreTransitionsExistInCurrentData()) {
                // The capture may still grow: wait for it, or for a stop request, sleeping rather than spinning,
                // which would take the core the host needs on a busy machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            data->AdvanceToNextEdge();
            const U64 edge = data->GetSampleNumber();
            if (data->GetBitState() == BitState::High) {
                risingEdge = edge;
                mResults->AddMarker(edge, AnalyzerResults::MarkerType::UpArrow, mSettings.mInputChannel);
                continue;
            }
            if (!risingEdge) {
                continue;
            }
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<S64>(*risingEdge);
            frame.mEndingSampleInclusive = static_cast<S64>(edge) - 1;
            frame.mData1 = edge - *risingEdge;
            frame.mFlags =
                frame.mData1 < static_cast<U64>(mSettings.mMinimumWidth) ? PulseAnalyzerResults::kNarrowFlag : 0;
            mResults->AddFrame(frame);
            mResults->CommitResults();
            ReportProgress(edge);
            risingEdge.reset();
            if (mSettings.mFailDuringAnalysis) {
                throw std::runtime_error("Pulse analysis failed as configured");
            }
        }
    }

    U32 BuildSimulationChannels(U64 newestSampleRequested,
                                U32 sampleRate,
                                SimulationChannelDescriptor** simulationChannels) override {
        return mSimulation.Build(mSettings, newestSampleRequested, sampleRate, GetSimulationSampleRate(),
                                 simulationChannels);
    }

    U32 GetMinimumSampleRateHz() override { return static_cast<U32>(mSettings.mClockHz * 4); }
    const char* GetAnalyzerName() const override { return "Pulse"; }
    bool NeedsRerun() override { return false; }

private:
    PulseAnalyzerSettings mSettings;
    std::unique_ptr<PulseAnalyzerResults> mResults;
    PulseSimulation mSimulation;
};

} // namespace

const char* GetAnalyzerName() {
    return "Pulse";
}

Analyzer* CreateAnalyzer() {
    return new PulseAnalyzer;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
