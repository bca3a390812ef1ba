// Returns no name: the host must refuse it. Built with EMPTY_NAME, returns an empty name, which the host takes like
// any other.
#include "MinimalAnalyzer.h"

namespace {
class Nameless : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return ""; }
};
} // namespace

const char* GetAnalyzerName() {
#if EMPTY_NAME
    return "";
#else
    return nullptr;
#endif
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Nameless>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
