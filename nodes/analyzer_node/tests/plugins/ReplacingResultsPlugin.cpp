// Starts its results afresh once, as a decoder that re-synchronises does: it makes a frame of each transition stored
// when it starts (from the transition to the next) in its first results, then puts every second of those frames into
// new results, hands those over and frees the first ones at once. Then it waits until it is stopped.
#include "MinimalAnalyzer.h"

#include "analyzer/channels/AnalyzerChannelData.h"

#include <vector>

namespace {
class Replacing : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Replacing Results"; }
    void RunAnalysis() override {
        std::vector<Frame> frames;
        if (AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInput)) {
            while (data->DoMoreTransitionsExistInCurrentData()) {
                CheckIfThreadShouldExit();
                Frame frame;
                frame.mStartingSampleInclusive = static_cast<S64>(data->GetSampleNumber());
                data->AdvanceToNextEdge();
                frame.mEndingSampleInclusive = static_cast<S64>(data->GetSampleNumber()) - 1;
                frame.mData1 = frames.size();
                mResults->AddFrame(frame);
                frames.push_back(frame);
            }
        }
        auto fresh = std::make_unique<TestPlugins::EdgeResults>("R");
        fresh->AddChannelBubblesWillAppearOn(mSettings.mInput);
        for (size_t index = 0; index < frames.size(); index += 2) {
            frames[index].mData1 = index / 2;
            fresh->AddFrame(frames[index]);
        }
        SetAnalyzerResults(fresh.get());
        mResults = std::move(fresh);
        for (;;) {
            CheckIfThreadShouldExit();
            TestPlugins::Idle();
        }
    }
};
} // namespace

const char* GetAnalyzerName() {
    return "Replacing Results";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Replacing>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
