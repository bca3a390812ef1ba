#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/helpers/AnalyzerEnums.h"

namespace AnalyzerDetail {
struct DataBuilderInternals;
} // namespace AnalyzerDetail

// Assembles a value from bits given one by one in the given order, into the caller's variable. Copies share their
// position.
class ANALYZER_EXPORT DataBuilder {
public:
    DataBuilder();
    DataBuilder(const DataBuilder& other);
    DataBuilder& operator=(const DataBuilder& other);
    ~DataBuilder();

    // Clears *data and starts at its first bit in the order; *data must outlive the builder's use.
    void Reset(U64* data, AnalyzerEnums::ShiftOrder shiftOrder, U32 bitCount);
    void AddBit(BitState bit);

private:
    AnalyzerDetail::DataBuilderInternals* mInternals;
};
