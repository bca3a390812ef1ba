// A plug-in call that throws a std::runtime_error whose text holds a quote and a line end: with THROWING_CALL 1,
// ApplyInterfaceValues ("Throwing Settings"); with 2, SetupResults, after it has handed over its results ("Throwing
// Setup").
#include "MinimalAnalyzer.h"

#include <stdexcept>

namespace {

constexpr const char* kWhat = "refused by a \"throw\"\nnext line";

#if THROWING_CALL == 1
constexpr const char* kName = "Throwing Settings";
#else
constexpr const char* kName = "Throwing Setup";
#endif

class ThrowingSettings : public TestPlugins::MinimalSettings {
public:
    bool ApplyInterfaceValues() override {
        TestPlugins::MinimalSettings::ApplyInterfaceValues();
        if (THROWING_CALL == 1) {
            throw std::runtime_error(kWhat);
        }
        return true;
    }
};

class ThrowingCall : public TestPlugins::MinimalAnalyzer {
public:
    ThrowingCall() { SetAnalyzerSettings(&mThrowing); }
    const char* GetAnalyzerName() const override { return kName; }
    void SetupResults() override {
        TestPlugins::MinimalAnalyzer::SetupResults();
        if (THROWING_CALL == 2) {
            throw std::runtime_error(kWhat);
        }
    }

private:
    ThrowingSettings mThrowing;
};

} // namespace

const char* GetAnalyzerName() {
    return kName;
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<ThrowingCall>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
