/*
 * Keeps the setting values in step between three places: the public members the analysis reads,
 * the interfaces the user edits, and the archive string that is saved. UpdateInterfaces copies
 * members to interfaces, and ApplyInterfaceValues copies them back after checking them.
 * LoadSettings and SaveSettings share one fixed field order. The channel declaration follows the
 * input channel, so it is renewed after the members change.
 */
#include "PulseAnalyzerSettings.h"

#include "analyzer/settings/SimpleArchive.h"

PulseAnalyzerSettings::PulseAnalyzerSettings()
    : mInputChannelInterface(std::make_unique<AnalyzerSettingInterfaceChannel>()),
      mClockInterface(std::make_unique<AnalyzerSettingInterfaceNumberList>()),
      mMinimumWidthInterface(std::make_unique<AnalyzerSettingInterfaceInteger>()),
      mLabelInterface(std::make_unique<AnalyzerSettingInterfaceText>()),
      mFailInterface(std::make_unique<AnalyzerSettingInterfaceBool>()) {
    mInputChannelInterface->SetTitleAndTooltip("Input", "The line whose high pulses are decoded");
    mInputChannelInterface->SetSelectionOfNoneIsAllowed(false);
    mClockInterface->SetTitleAndTooltip("Clock", "Rate of the simulated clock");
    mClockInterface->AddNumber(1000000.0, "1 MHz", "One pulse per microsecond");
    mClockInterface->AddNumber(250000.0, "250 kHz", "One pulse per four microseconds");
    mMinimumWidthInterface->SetTitleAndTooltip("Minimum width", "Narrower pulses are flagged");
    // ApplyInterfaceValues checks against these limits, while its error text spells out 1 and
    // 1000, so a change to kMinimumWidthLimit must be made in that text too.
    mMinimumWidthInterface->SetMin(1);
    mMinimumWidthInterface->SetMax(kMinimumWidthLimit);
    mLabelInterface->SetTitleAndTooltip("Label", "Text before each bubble");
    mFailInterface->SetTitleAndTooltip("Fail", "Throw from the analysis after the first frame");
    mFailInterface->SetCheckBoxText("Fail during analysis");

    // The base class is handed raw pointers; the unique_ptr members keep ownership.
    AddInterface(mInputChannelInterface.get());
    AddInterface(mClockInterface.get());
    AddInterface(mMinimumWidthInterface.get());
    AddInterface(mLabelInterface.get());
    AddInterface(mFailInterface.get());
    AddExportOption(0, "Pulse table");
    AddExportExtension(0, "Text file", "txt");
    // Runs after the interfaces are configured, so they start from the member defaults: 1 MHz,
    // width 1, label "pulse". The input channel is still unset here and is declared as not in use.
    UpdateInterfaces();
    DeclareChannels();
}

PulseAnalyzerSettings::~PulseAnalyzerSettings() = default;

// Reads and checks the channel, width and clock in locals first, so a refused value returns false
// with the members, and the channel declaration, just as they were.
bool PulseAnalyzerSettings::ApplyInterfaceValues() {
    const Channel channel = mInputChannelInterface->GetChannel();
    if (channel == Channel::Unset()) {
        SetErrorText("Please select an input channel");
        return false;
    }
    const int minimumWidth = mMinimumWidthInterface->GetInteger();
    if (minimumWidth < mMinimumWidthInterface->GetMin() || minimumWidth > mMinimumWidthInterface->GetMax()) {
        SetErrorText("Minimum width must be between 1 and 1000");
        return false;
    }
    const double clockHz = mClockInterface->GetNumber();
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(clockHz > 0.0)) {
        SetErrorText("Please select a clock rate");
        return false;
    }
    mInputChannel = channel;
    mClockHz = clockHz;
    mMinimumWidth = minimumWidth;
    mLabel = mLabelInterface->GetText();
    mFailDuringAnalysis = mFailInterface->GetValue();
    DeclareChannels();
    return true;
}

void PulseAnalyzerSettings::LoadSettings(const char* settings) {
    SimpleArchive archive;
    archive.SetString(settings);
    Channel channel;
    double clockHz = 0.0;
    int minimumWidth = 0;
    const char* label = nullptr;
    bool fail = false;
    // The reads must follow the order in which SaveSettings writes. The chain stops at the first
    // read that fails, and the members are assigned only after all five succeed, so a truncated
    // string changes nothing.
    if (archive >> channel && archive >> clockHz && archive >> minimumWidth && archive >> &label && archive >> fail) {
        mInputChannel = channel;
        mClockHz = clockHz;
        mMinimumWidth = minimumWidth;
        mLabel = label;
        mFailDuringAnalysis = fail;
        UpdateInterfaces();
        DeclareChannels();
    }
}

const char* PulseAnalyzerSettings::SaveSettings() {
    SimpleArchive archive;
    archive << mInputChannel;
    archive << mClockHz;
    archive << mMinimumWidth;
    archive << mLabel.c_str();
    archive << mFailDuringAnalysis;
    // The archive is a local, so the caller gets the pointer from SetReturnString instead of one
    // into an object about to be destroyed.
    return SetReturnString(archive.GetString());
}

void PulseAnalyzerSettings::UpdateInterfaces() {
    mInputChannelInterface->SetChannel(mInputChannel);
    mClockInterface->SetNumber(mClockHz);
    mMinimumWidthInterface->SetInteger(mMinimumWidth);
    mLabelInterface->SetText(mLabel.c_str());
    mFailInterface->SetValue(mFailDuringAnalysis);
}

void PulseAnalyzerSettings::DeclareChannels() {
    // Cleared first so that repeated calls replace the declaration instead of adding a second one.
    ClearChannels();
    AddChannel(mInputChannel, "Input", mInputChannel != Channel::Unset());
}
