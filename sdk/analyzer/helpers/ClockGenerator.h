#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"

namespace AnalyzerDetail {
struct ClockGeneratorInternals;
} // namespace AnalyzerDetail

// Places clock edges on whole samples without drift: the fraction of a sample left over by one step is carried into
// the next. Copies share their state.
class ANALYZER_EXPORT ClockGenerator {
public:
    ClockGenerator();
    ClockGenerator(const ClockGenerator& other);
    ClockGenerator& operator=(const ClockGenerator& other);
    ~ClockGenerator();

    void Init(double targetFrequency, U32 sampleRateHz);
    // Whole samples to the end of the next `multiple` half periods.
    U32 AdvanceByHalfPeriod(double multiple);
    // Whole samples to the end of the next `timeS` seconds.
    U32 AdvanceByTimeS(double timeS);

private:
    AnalyzerDetail::ClockGeneratorInternals* mInternals;
};
