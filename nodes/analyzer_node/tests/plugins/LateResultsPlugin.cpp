// Sets no results before its worker starts: it waits (until stopped) for its input to show a transition, only then
// hands over its results, and adds one frame per transition from then on.
#include "MinimalAnalyzer.h"

#include "analyzer/channels/AnalyzerChannelData.h"

namespace {
class Late : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Late Results"; }
    void SetupResults() override {}
    void RunAnalysis() override {
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInput);
        for (;;) {
            CheckIfThreadShouldExit();
            if (data == nullptr || !data->DoMoreTransitionsExistInCurrentData()) {
                TestPlugins::Idle();
                continue;
            }
            if (mResults == nullptr) {
                auto results = std::make_unique<TestPlugins::EdgeResults>("L");
                SetAnalyzerResults(results.get());
                mResults = std::move(results);
            }
            const U64 from = data->GetSampleNumber();
            data->AdvanceToNextEdge();
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<S64>(from);
            frame.mEndingSampleInclusive = static_cast<S64>(data->GetSampleNumber()) - 1;
            mResults->AddFrame(frame);
        }
    }
};
} // namespace

const char* GetAnalyzerName() {
    return "Late Results";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Late>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
