// Refuses every settings change; with "Explain" set it says why ("Rejected as configured"), without it gives no
// message at all (until an earlier refusal set one).
#include "MinimalAnalyzer.h"

namespace {

class RejectingSettings : public AnalyzerSettings {
public:
    RejectingSettings() : mExplain(std::make_unique<AnalyzerSettingInterfaceBool>()) {
        mExplain->SetTitleAndTooltip("Explain", "Say why the settings are refused");
        mExplain->SetCheckBoxText("Give a reason");
        AddInterface(mExplain.get());
    }
    bool ApplyInterfaceValues() override {
        if (mExplain->GetValue()) {
            SetErrorText("Rejected as configured");
        }
        return false;
    }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

private:
    std::unique_ptr<AnalyzerSettingInterfaceBool> mExplain;
};

class Rejecting : public TestPlugins::MinimalAnalyzer {
public:
    Rejecting() { SetAnalyzerSettings(&mRejecting); }
    const char* GetAnalyzerName() const override { return "Rejecting Settings"; }

private:
    RejectingSettings mRejecting;
};

} // namespace

const char* GetAnalyzerName() {
    return "Rejecting Settings";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Rejecting>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
