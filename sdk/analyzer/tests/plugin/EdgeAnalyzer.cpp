// The plain Analyzer test plug-in: one single-sample frame per edge of the input channel (first data word: the level
// after it), with results handed over from the worker itself since a plain Analyzer has no SetupResults.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "PulseAnalyzerResults.h"
#include "PulseAnalyzerSettings.h"
#include "PulseSimulation.h"
#include "analyzer/Analyzer.h"
#include "analyzer/channels/AnalyzerChannelData.h"

namespace {

class EdgeAnalyzer : public Analyzer {
public:
    EdgeAnalyzer() { SetAnalyzerSettings(&mSettings); }
    ~EdgeAnalyzer() override = default;

    void RunAnalysis() override {
        mResults = std::make_unique<PulseAnalyzerResults>(mSettings);
        SetAnalyzerResults(mResults.get());
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInputChannel);
        if (data == nullptr) {
            throw std::runtime_error("Edge analysis has no input");
        }
        for (;;) {
            CheckIfThreadShouldExit();
            if (!data->DoMoreTransitionsExistInCurrentData()) {
                // Sleeps rather than spins: a spinning wait takes the core the host needs on a busy machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            data->AdvanceToNextEdge();
            const U64 edge = data->GetSampleNumber();
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<S64>(edge);
            frame.mEndingSampleInclusive = static_cast<S64>(edge);
            frame.mData1 = static_cast<U64>(data->GetBitState());
            mResults->AddFrame(frame);
            ReportProgress(edge);
        }
    }

    U32 BuildSimulationChannels(U64 newestSampleRequested,
                                U32 sampleRate,
                                SimulationChannelDescriptor** simulationChannels) override {
        return mSimulation.Build(mSettings, newestSampleRequested, sampleRate, GetSimulationSampleRate(),
                                 simulationChannels);
    }

    U32 GetMinimumSampleRateHz() override { return static_cast<U32>(mSettings.mClockHz * 4); }
    const char* GetAnalyzerName() const override { return "Edges"; }
    bool NeedsRerun() override { return false; }

private:
    PulseAnalyzerSettings mSettings;
    std::unique_ptr<PulseAnalyzerResults> mResults;
    PulseSimulation mSimulation;
};

} // namespace

const char* GetAnalyzerName() {
    return "Edges";
}

Analyzer* CreateAnalyzer() {
    return new EdgeAnalyzer;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
