#pragma once

#include "analyzer/Analyzer.h"

// An analyzer that sets up its results before its worker starts. At the StartAnalysis that starts its analysis the host
// calls Init, then SetupResults on the same thread, then RunAnalysis on a new worker thread. That happens once per
// analyzer: a stop is final, and the host refuses a later StartAnalysis of a stopped analyzer (SelectAnalyzer makes a
// fresh one).
class ANALYZER_EXPORT Analyzer2 : public Analyzer {
public:
    Analyzer2();
    Analyzer2(const Analyzer2& other);
    Analyzer2(Analyzer2&& other);
    Analyzer2& operator=(const Analyzer2& other);
    Analyzer2& operator=(Analyzer2&& other);
    ~Analyzer2() override;

    // Called after Init, before the worker starts; does nothing in the base. Results handed over before must stay
    // alive until the new ones are handed over (see Analyzer::SetAnalyzerResults).
    virtual void SetupResults();
};
