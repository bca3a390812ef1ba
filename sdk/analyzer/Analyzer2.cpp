#include "analyzer/Analyzer2.h"

Analyzer2::Analyzer2() = default;

Analyzer2::Analyzer2(const Analyzer2& other) = default;

// Moving shares the private block as copying does: the source stays a valid owner of it.
Analyzer2::Analyzer2(Analyzer2&& other) : Analyzer(other) {}

Analyzer2& Analyzer2::operator=(const Analyzer2& other) = default;

Analyzer2& Analyzer2::operator=(Analyzer2&& other) {
    Analyzer::operator=(other);
    return *this;
}

Analyzer2::~Analyzer2() = default;

void Analyzer2::SetupResults() {}
