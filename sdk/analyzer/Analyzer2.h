#pragma once

#include "analyzer/Analyzer.h"

// An analyzer that sets up its results before its worker starts. At every StartAnalysis that starts an analysis (not
// once per analyzer: a stopped analyzer runs again at the next start) the host calls Init, then SetupResults on the
// same thread, then RunAnalysis on a new worker thread.
class ANALYZER_EXPORT Analyzer2 : public Analyzer {
public:
    Analyzer2();
    Analyzer2(const Analyzer2& other);
    Analyzer2(Analyzer2&& other);
    Analyzer2& operator=(const Analyzer2& other);
    Analyzer2& operator=(Analyzer2&& other);
    ~Analyzer2() override;

    // Called after each Init, before the worker starts; does nothing in the base. Results handed over before must stay
    // alive until the new ones are handed over (see Analyzer::SetAnalyzerResults).
    virtual void SetupResults();
};
