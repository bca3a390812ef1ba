#pragma once

#include "analyzer/Analyzer.h"

// An analyzer that sets up its results before its worker starts: the host calls SetupResults once after Init.
class ANALYZER_EXPORT Analyzer2 : public Analyzer {
public:
    Analyzer2();
    Analyzer2(const Analyzer2& other);
    Analyzer2(Analyzer2&& other);
    Analyzer2& operator=(const Analyzer2& other);
    Analyzer2& operator=(Analyzer2&& other);
    ~Analyzer2() override;

    // Does nothing in the base.
    virtual void SetupResults();
};
