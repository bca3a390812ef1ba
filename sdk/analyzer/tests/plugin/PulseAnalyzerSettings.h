#pragma once

#include <memory>
#include <string>

#include "analyzer/channels/Channel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"
#include "analyzer/settings/AnalyzerSettings.h"

// Settings with one interface of each kind: the input channel, the simulated clock rate, the narrowest pulse that is
// not an error, a label for the bubble text, and a switch that makes the analysis fail.
class PulseAnalyzerSettings : public AnalyzerSettings {
public:
    static constexpr int kMinimumWidthLimit = 1000;

    PulseAnalyzerSettings();
    ~PulseAnalyzerSettings() override;

    bool ApplyInterfaceValues() override;
    void LoadSettings(const char* settings) override;
    const char* SaveSettings() override;

    Channel mInputChannel = Channel::Unset();
    double mClockHz = 1000000.0;
    int mMinimumWidth = 1;
    std::string mLabel = "pulse";
    bool mFailDuringAnalysis = false;

private:
    // The interfaces show the members' values.
    void UpdateInterfaces();
    void DeclareChannels();

    std::unique_ptr<AnalyzerSettingInterfaceChannel> mInputChannelInterface;
    std::unique_ptr<AnalyzerSettingInterfaceNumberList> mClockInterface;
    std::unique_ptr<AnalyzerSettingInterfaceInteger> mMinimumWidthInterface;
    std::unique_ptr<AnalyzerSettingInterfaceText> mLabelInterface;
    std::unique_ptr<AnalyzerSettingInterfaceBool> mFailInterface;
};
