// A plug-in that finds the library it depends on in its own folder ($ORIGIN), in builds that differ in their name
// ("Origin <ORIGIN_PLUGIN_BUILD>"), so that a test can tell which build a load runs.
#include "MinimalAnalyzer.h"

#include <string>

extern "C" const char* OriginPluginHelperWord();

namespace {

const char* Name() {
    static const std::string name = std::string(OriginPluginHelperWord()) + " " ORIGIN_PLUGIN_BUILD;
    return name.c_str();
}

class OriginAnalyzer : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return Name(); }
};

} // namespace

const char* GetAnalyzerName() {
    return Name();
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<OriginAnalyzer>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
