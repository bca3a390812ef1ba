// The well-behaved test analyzer: a frame for every "Edges per frame" transitions of the input (first data word: the
// frame's index, second: the level at its start), a marker at each frame's first edge (UpArrow rising, DownArrow
// falling), progress after each frame, bubbles on the input, and 20 simulated channels. Built twice: as an Analyzer2
// whose results exist before the worker starts ("Edge Counter"), and as a plain Analyzer that hands its results over
// from its loop ("Edge Counter Classic").
#include "TestPluginParts.h"

#include "analyzer/Analyzer2.h"
#include "analyzer/channels/AnalyzerChannelData.h"

#include <memory>

namespace {

#if EDGE_COUNTER_SECOND_BASE
using Base = Analyzer2;
constexpr const char* kName = "Edge Counter";
#else
using Base = Analyzer;
constexpr const char* kName = "Edge Counter Classic";
#endif

constexpr U32 kSimulatedChannels = 20;

class EdgeCounter : public Base {
public:
    EdgeCounter() : mSimulation(kSimulatedChannels) { SetAnalyzerSettings(&mSettings); }
    ~EdgeCounter() override = default;

#if EDGE_COUNTER_SECOND_BASE
    void SetupResults() override {
        MakeResults();
    }
#endif

    void RunAnalysis() override {
#if !EDGE_COUNTER_SECOND_BASE
        MakeResults();
#endif
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInput);
        if (data == nullptr) {
            return;
        }
        U64 edges = 0;
        U64 frames = 0;
        U64 frameStart = 0;
        U64 startLevel = 0;
        for (;;) {
            CheckIfThreadShouldExit();
            if (!data->DoMoreTransitionsExistInCurrentData()) {
                if (!mSettings.mFollowNewData) {
                    return;
                }
                TestPlugins::Idle();
                continue;
            }
            data->AdvanceToNextEdge();
            const U64 edge = data->GetSampleNumber();
            if (edges % mSettings.mEdgesPerFrame == 0) {
                if (edges > 0) {
                    Frame frame;
                    frame.mStartingSampleInclusive = static_cast<S64>(frameStart);
                    frame.mEndingSampleInclusive = static_cast<S64>(edge) - 1;
                    frame.mData1 = frames;
                    frame.mData2 = startLevel;
                    mResults->AddFrame(frame);
                    ReportProgress(edge);
                    ++frames;
                    if (mSettings.mFrameLimit > 0 && frames == static_cast<U64>(mSettings.mFrameLimit)) {
                        return;
                    }
                }
                frameStart = edge;
                startLevel = data->GetBitState() == BitState::High ? 1 : 0;
                mResults->AddMarker(
                    edge,
                    startLevel == 1 ? AnalyzerResults::MarkerType::UpArrow : AnalyzerResults::MarkerType::DownArrow,
                    mSettings.mInput);
            }
            ++edges;
        }
    }

    U32 BuildSimulationChannels(U64 newestSampleRequested,
                                U32 sampleRate,
                                SimulationChannelDescriptor** simulationChannels) override {
        return mSimulation.Build(newestSampleRequested, sampleRate, simulationChannels);
    }

    U32 GetMinimumSampleRateHz() override {
        return 1000;
    }
    const char* GetAnalyzerName() const override {
        return kName;
    }
    bool NeedsRerun() override {
        return false;
    }

private:
    // A new results object for each run; the previous one goes only after the host has let go of it.
    void MakeResults() {
        auto results = std::make_unique<TestPlugins::EdgeResults>(mSettings.mLabel);
        results->AddChannelBubblesWillAppearOn(mSettings.mInput);
        SetAnalyzerResults(results.get());
        mResults = std::move(results);
    }

    TestPlugins::EdgeSettings mSettings;
    std::unique_ptr<TestPlugins::EdgeResults> mResults;
    TestPlugins::Simulation mSimulation;
};

} // namespace

const char* GetAnalyzerName() {
    return kName;
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<EdgeCounter>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
