// Loads, but makes no analyzer.
#include "analyzer/Analyzer.h"

const char* GetAnalyzerName() {
    return "Null Analyzer";
}

Analyzer* CreateAnalyzer() {
    return nullptr;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
