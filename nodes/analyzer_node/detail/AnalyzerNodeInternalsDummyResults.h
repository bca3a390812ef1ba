#pragma once

#include "analyzer/results/AnalyzerResults.h"

class AnalyzerResultsData;

namespace Tervan::Graph::Detail {

// Reads the storage pointer of any results object: a pointer to the protected member, formed through this class,
// applies to every AnalyzerResults. Never constructed.
class AnalyzerNodeInternalsDummyResults final : public AnalyzerResults {
public:
    AnalyzerNodeInternalsDummyResults() = delete;

    static AnalyzerResultsData* StorageOf(AnalyzerResults& results) {
        constexpr AnalyzerResultsData* AnalyzerResults::*storage = &AnalyzerNodeInternalsDummyResults::mResultsData;
        return results.*storage;
    }

    void BuildBubbleText(U64, Channel&, DisplayBase) override {}
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64, DisplayBase) override {}
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}
};

} // namespace Tervan::Graph::Detail
