/*
 * Supplies the settings, results and simulated signals that the test plug-ins build on. Values a
 * user edits sit in the setting interfaces until ApplyInterfaceValues copies them into the plain
 * members that an analysis reads. The results classes turn the data words of stored frames into
 * text on request, and the simulation extends its square waves from one call to the next, so its
 * output depends on the order of the requests.
 */
#include "TestPluginParts.h"

#include "analyzer/helpers/AnalyzerHelpers.h"

namespace TestPlugins {

namespace {

constexpr int kFrameLimitMax = 1000;

// Formats into a local buffer whose size is passed along; returning a std::string copies the text
// out before the buffer goes.
std::string NumberText(U64 number, DisplayBase base) {
    char text[128];
    AnalyzerHelpers::GetNumberString(number, base, 0, text, sizeof text);
    return text;
}

} // namespace

// The interfaces start from the members' own defaults, so both agree before the first apply.
// AddInterface receives raw pointers while the unique_ptr members keep ownership.
EdgeSettings::EdgeSettings()
    : mInputInterface(std::make_unique<AnalyzerSettingInterfaceChannel>()),
      mEdgesInterface(std::make_unique<AnalyzerSettingInterfaceNumberList>()),
      mLimitInterface(std::make_unique<AnalyzerSettingInterfaceInteger>()),
      mLabelInterface(std::make_unique<AnalyzerSettingInterfaceText>()),
      mFollowInterface(std::make_unique<AnalyzerSettingInterfaceBool>()) {
    mInputInterface->SetTitleAndTooltip("Input", "The line whose edges are counted");
    mInputInterface->SetSelectionOfNoneIsAllowed(false);
    mInputInterface->SetChannel(mInput);
    mEdgesInterface->SetTitleAndTooltip("Edges per frame", "Transitions that make one frame");
    mEdgesInterface->AddNumber(1.0, "One", "A frame per transition");
    mEdgesInterface->AddNumber(2.0, "Two", "A frame per pulse");
    mEdgesInterface->AddNumber(4.0, "Four", "A frame per two pulses");
    mEdgesInterface->SetNumber(mEdgesPerFrame);
    mLimitInterface->SetTitleAndTooltip("Frame limit", "Frames after which the analysis ends; 0 for no limit");
    mLimitInterface->SetMin(0);
    mLimitInterface->SetMax(kFrameLimitMax);
    mLimitInterface->SetInteger(mFrameLimit);
    mLabelInterface->SetTitleAndTooltip("Label", "Text before each bubble");
    mLabelInterface->SetText(mLabel.c_str());
    mFollowInterface->SetTitleAndTooltip("Follow new data", "Keep analysing data appended to the capture");
    mFollowInterface->SetCheckBoxText("Wait for more data");
    mFollowInterface->SetValue(mFollowNewData);
    AddInterface(mInputInterface.get());
    AddInterface(mEdgesInterface.get());
    AddInterface(mLimitInterface.get());
    AddInterface(mLabelInterface.get());
    AddInterface(mFollowInterface.get());
    AddExportOption(0, "Frame table");
    AddExportExtension(0, "Text file", "txt");
    AddChannel(mInput, "Input", true);
}

EdgeSettings::~EdgeSettings() = default;

// Both checks come before the first assignment, so a refused change leaves the previous settings
// whole. A limit of 1000 passes and 1001 is refused; the message spells the bound out, so it must
// change along with kFrameLimitMax.
bool EdgeSettings::ApplyInterfaceValues() {
    const Channel input = mInputInterface->GetChannel();
    if (input == Channel::Unset()) {
        SetErrorText("Please select an input channel");
        return false;
    }
    const int limit = mLimitInterface->GetInteger();
    if (limit < 0 || limit > kFrameLimitMax) {
        SetErrorText("Frame limit must lie between 0 and 1000");
        return false;
    }
    mInput = input;
    mEdgesPerFrame = static_cast<U32>(mEdgesInterface->GetNumber());
    mFrameLimit = limit;
    mLabel = mLabelInterface->GetText();
    mFollowNewData = mFollowInterface->GetValue();
    // The channel list is rebuilt, or the previous input would stay listed beside the new one.
    ClearChannels();
    AddChannel(mInput, "Input", true);
    return true;
}

void EdgeSettings::LoadSettings(const char*) {}

const char* EdgeSettings::SaveSettings() {
    return SetReturnString(mLabel.c_str());
}

MinimalSettings::MinimalSettings() : mInputInterface(std::make_unique<AnalyzerSettingInterfaceChannel>()) {
    mInputInterface->SetTitleAndTooltip("Input", "The line analysed");
    mInputInterface->SetChannel(mInput);
    AddInterface(mInputInterface.get());
}

MinimalSettings::~MinimalSettings() = default;

// Accepts whatever channel is selected, with no check for Channel::Unset().
bool MinimalSettings::ApplyInterfaceValues() {
    mInput = mInputInterface->GetChannel();
    return true;
}

EdgeResults::EdgeResults(std::string label) : mLabel(std::move(label)) {}

EdgeResults::~EdgeResults() = default;

void EdgeResults::BuildBubbleText(U64 frameIndex, Channel&, DisplayBase displayBase) {
    const std::string number = NumberText(GetFrame(frameIndex).mData1, displayBase);
    // Adds a long and a short form for bubbles of different widths: label "M" and data word 7 give
    // "M 7" and "7" in decimal.
    AddResultString((mLabel + " " + number).c_str());
    AddResultString(number.c_str());
}

void EdgeResults::BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) {
    const Frame frame = GetFrame(frameIndex);
    AddTabularText(NumberText(frame.mData1, displayBase).c_str());
    // The second data word is written in decimal whatever the display base, so 2 reads "level 2".
    AddTabularText(("level " + std::to_string(frame.mData2)).c_str());
}

Simulation::Simulation(U32 count) : mCount(count) {
    StartOver();
}

void Simulation::StartOver() {
    // New descriptors: a descriptor's blocks go on from where the last one ended, whatever its initial state is set to.
    mChannels = std::vector<SimulationChannelDescriptor>(mCount);
    for (U32 index = 0; index < mCount; ++index) {
        Channel channel(0, index, ChannelDataType::Digital);
        mChannels[index].SetChannel(channel);
        mChannels[index].SetInitialBitState(BitState::Low);
    }
}

// The descriptors stay owned here: the caller gets a pointer into mChannels, which dangles once
// StartOver replaces the vector.
U32 Simulation::Build(U64 newestSampleRequested, U32 sampleRate, SimulationChannelDescriptor** channels) {
    // A request that does not go beyond the last one counts as a new run: after 100 and 200,
    // another 200 starts over, while 300 continues the same waves.
    if (mLastRequested && newestSampleRequested <= *mLastRequested) {
        StartOver();
    }
    mLastRequested = newestSampleRequested;
    for (U32 index = 0; index < mChannels.size(); ++index) {
        SimulationChannelDescriptor& channel = mChannels[index];
        channel.SetSampleRate(sampleRate);
        // Channel 0 toggles every 10 samples, channel 1 every 20, channel 2 every 30, which tells
        // them apart.
        const U32 period = 10 * (index + 1);
        // Whole periods are added, so a wave may end past the request: from 0 with period 10, a
        // request for 25 stops at 30.
        while (channel.GetCurrentSampleNumber() < newestSampleRequested) {
            channel.Advance(period);
            channel.Transition();
        }
    }
    *channels = mChannels.data();
    return static_cast<U32>(mChannels.size());
}

} // namespace TestPlugins
