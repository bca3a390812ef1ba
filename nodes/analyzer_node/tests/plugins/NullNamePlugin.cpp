// Returns no name: the host must refuse it.
#include "MinimalAnalyzer.h"

namespace {
class Nameless : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return ""; }
};
} // namespace

const char* GetAnalyzerName() {
    return nullptr;
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Nameless>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
