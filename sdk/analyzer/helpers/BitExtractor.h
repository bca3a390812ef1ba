#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/helpers/AnalyzerEnums.h"

namespace AnalyzerDetail {
struct BitExtractorInternals;
} // namespace AnalyzerDetail

// Reads the bits of a value one by one in the given order. Copies share their position.
class ANALYZER_EXPORT BitExtractor {
public:
    BitExtractor(U64 data, AnalyzerEnums::ShiftOrder shiftOrder, U32 bitCount);
    BitExtractor(const BitExtractor& other);
    BitExtractor& operator=(const BitExtractor& other);
    ~BitExtractor();

    BitState GetNextBit();

private:
    AnalyzerDetail::BitExtractorInternals* mInternals;
};
