// Exports a name and a factory but no DestroyAnalyzer: the host must refuse it.
#include "MinimalAnalyzer.h"

namespace {
class Orphan : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Missing Exports"; }
};
} // namespace

const char* GetAnalyzerName() {
    return "Missing Exports";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Orphan>();
}
