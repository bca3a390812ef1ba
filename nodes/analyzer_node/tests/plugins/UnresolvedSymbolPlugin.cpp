// Defines the three plug-in functions but needs a function that no library defines: the loader refuses it when it
// resolves every symbol at load time.
#include "analyzer/Analyzer.h"

extern "C" const char* TervanPluginFunctionNobodyDefines();

const char* GetAnalyzerName() {
    return TervanPluginFunctionNobodyDefines();
}

Analyzer* CreateAnalyzer() {
    return nullptr;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
