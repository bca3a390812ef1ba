// Reads its input's level before any move, as a decoder does that checks the line's idle level first, and ends: one
// frame on the position it read (second data word: 1 for High). An analysis may start before its store holds data:
// the loop waits for the position to be stored with a look-ahead, which does not move. Its generator holds channel 0
// High, with a pulse Low for 100 samples every 1,000 samples from sample 1,000.
#include "TestPluginParts.h"

#include "analyzer/Analyzer2.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"

#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr const char* kName = "First Level";

class FirstLevel : public Analyzer2 {
public:
    FirstLevel() { SetAnalyzerSettings(&mSettings); }
    ~FirstLevel() override = default;

    void SetupResults() override {
        auto results = std::make_unique<TestPlugins::EdgeResults>("L");
        SetAnalyzerResults(results.get());
        mResults = std::move(results);
    }

    void RunAnalysis() override {
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInput);
        if (data == nullptr) {
            return;
        }
        // With nothing stored from the position on, the next edge is the end of what is stored: the position itself.
        while (data->GetSampleOfNextEdge() <= data->GetSampleNumber()) {
            CheckIfThreadShouldExit();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Frame frame;
        frame.mStartingSampleInclusive = static_cast<S64>(data->GetSampleNumber());
        frame.mEndingSampleInclusive = frame.mStartingSampleInclusive;
        frame.mData2 = data->GetBitState() == BitState::High ? 1 : 0;
        mResults->AddFrame(frame);
    }

    U32 BuildSimulationChannels(U64 newestSampleRequested,
                                U32 sampleRate,
                                SimulationChannelDescriptor** simulationChannels) override {
        if (mLine == nullptr) {
            Channel line(0, 0, ChannelDataType::Digital);
            mLine = mSimulation.Add(line, sampleRate, BitState::High);
        }
        while (mLine->GetCurrentSampleNumber() < newestSampleRequested) {
            mLine->Advance(900);
            mLine->Transition();
            mLine->Advance(100);
            mLine->Transition();
        }
        *simulationChannels = mSimulation.GetArray();
        return mSimulation.GetCount();
    }

    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return kName; }
    bool NeedsRerun() override { return false; }

private:
    TestPlugins::MinimalSettings mSettings;
    std::unique_ptr<TestPlugins::EdgeResults> mResults;
    SimulationChannelDescriptorGroup mSimulation;
    SimulationChannelDescriptor* mLine = nullptr;
};

} // namespace

const char* GetAnalyzerName() {
    return kName;
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<FirstLevel>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
