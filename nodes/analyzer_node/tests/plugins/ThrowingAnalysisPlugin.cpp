// Adds one frame, then throws out of its analysis loop.
#include "MinimalAnalyzer.h"

#include <stdexcept>

namespace {
class Throwing : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Throwing Analysis"; }
    void RunAnalysis() override {
        Frame frame;
        frame.mStartingSampleInclusive = 0;
        // Both ends are inclusive, so 0 to 9 spans 10 samples.
        frame.mEndingSampleInclusive = 9;
        mResults->AddFrame(frame);
        // Thrown only after AddFrame, so the results already hold the frame when the exception
        // leaves RunAnalysis.
        throw std::runtime_error("analysis failed on purpose");
    }
};
} // namespace

const char* GetAnalyzerName() {
    return "Throwing Analysis";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Throwing>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    // Pairs with the new in TestPlugins::Create, so this library both allocates and frees the
    // analyzer.
    delete analyzer;
}
