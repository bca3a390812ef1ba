// Reports progress without pause, one sample further each time, until stopped.
#include "MinimalAnalyzer.h"

namespace {
class Heavy : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Heavy Progress"; }
    void RunAnalysis() override {
        for (U64 sample = 1;; ++sample) {
            CheckIfThreadShouldExit();
            ReportProgress(sample);
        }
    }
};
} // namespace

const char* GetAnalyzerName() {
    return "Heavy Progress";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Heavy>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
