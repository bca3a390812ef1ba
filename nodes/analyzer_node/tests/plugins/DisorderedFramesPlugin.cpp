// Adds frames out of the order the SDK asks for, then returns: [100,199], [200,299], [150,160] (ends before the frame
// before it), [300,399], [50,60] (again), [400,499].
#include "MinimalAnalyzer.h"

namespace {
class Disordered : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Disordered Frames"; }
    void RunAnalysis() override {
        for (const auto& [first, last] :
             {std::pair<S64, S64>{100, 199}, {200, 299}, {150, 160}, {300, 399}, {50, 60}, {400, 499}}) {
            Frame frame;
            frame.mStartingSampleInclusive = first;
            frame.mEndingSampleInclusive = last;
            mResults->AddFrame(frame);
        }
    }
};
} // namespace

const char* GetAnalyzerName() {
    return "Disordered Frames";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Disordered>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
