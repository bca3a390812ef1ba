// Throws an int, not a standard exception, out of one of its entry points, chosen by THROWING_ENTRY_POINT: 1 from
// GetAnalyzerName, 2 from CreateAnalyzer, 3 from DestroyAnalyzer (after deleting the analyzer).
#include "MinimalAnalyzer.h"

#ifndef THROWING_ENTRY_POINT
#error "THROWING_ENTRY_POINT must name the entry point that throws"
#endif

namespace {
class Thrower : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Throwing Entry Point"; }
};
} // namespace

const char* GetAnalyzerName() {
    if (THROWING_ENTRY_POINT == 1) {
        throw 1;
    }
    return "Throwing Entry Point";
}

Analyzer* CreateAnalyzer() {
    if (THROWING_ENTRY_POINT == 2) {
        throw 2;
    }
    return TestPlugins::Create<Thrower>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
    if (THROWING_ENTRY_POINT == 3) {
        throw 3;
    }
}
