#pragma once

// Settings, results and simulation shared by the test plug-ins.

#include "analyzer/Analyzer.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TestPlugins {

// A wait in an analysis loop for more data or for the stop: short sleeps rather than spinning, which would take the
// core that the host's threads need on a busy machine.
inline void Idle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A setting of every kind, in this order:
//   0 Channel "Input" (none not allowed; default channel 0),
//   1 NumberList "Edges per frame": 1 "One", 2 "Two", 4 "Four" (default 2),
//   2 Integer "Frame limit" from 0 to 1000 (0: no limit; default 0),
//   3 Text "Label" (default "F"),
//   4 Bool "Follow new data" (default false: the analysis ends at the end of the stored data).
// ApplyInterfaceValues refuses the unset channel ("Please select an input channel") and a limit out of range ("Frame
// limit must lie between 0 and 1000").
class EdgeSettings : public AnalyzerSettings {
public:
    EdgeSettings();
    ~EdgeSettings() override;

    bool ApplyInterfaceValues() override;
    void LoadSettings(const char* settings) override;
    const char* SaveSettings() override;

    Channel mInput{0, 0, ChannelDataType::Digital};
    U32 mEdgesPerFrame = 2;
    int mFrameLimit = 0;
    std::string mLabel = "F";
    bool mFollowNewData = false;

private:
    std::unique_ptr<AnalyzerSettingInterfaceChannel> mInputInterface;
    std::unique_ptr<AnalyzerSettingInterfaceNumberList> mEdgesInterface;
    std::unique_ptr<AnalyzerSettingInterfaceInteger> mLimitInterface;
    std::unique_ptr<AnalyzerSettingInterfaceText> mLabelInterface;
    std::unique_ptr<AnalyzerSettingInterfaceBool> mFollowInterface;
};

// One Channel interface "Input" (none allowed); ApplyInterfaceValues accepts everything.
class MinimalSettings : public AnalyzerSettings {
public:
    MinimalSettings();
    ~MinimalSettings() override;

    bool ApplyInterfaceValues() override;
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

    Channel mInput{0, 0, ChannelDataType::Digital};

private:
    std::unique_ptr<AnalyzerSettingInterfaceChannel> mInputInterface;
};

// Texts of a frame: the bubble shows the label and the frame's first data word in the display base, then the word
// alone; the table shows the word, then "level " and the second data word.
class EdgeResults : public AnalyzerResults {
public:
    explicit EdgeResults(std::string label);
    ~EdgeResults() override;

    void BuildBubbleText(U64 frameIndex, Channel& channel, DisplayBase displayBase) override;
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) override;
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

private:
    std::string mLabel;
};

// `count` simulated channels; channel k starts Low and toggles every 10 * (k + 1) samples. A request for no more
// samples than the one before (a new simulation asks from its first step again) starts every channel over.
class Simulation {
public:
    explicit Simulation(U32 count);
    U32 Build(U64 newestSampleRequested, U32 sampleRate, SimulationChannelDescriptor** channels);

private:
    void StartOver();

    U32 mCount;
    std::vector<SimulationChannelDescriptor> mChannels;
    std::optional<U64> mLastRequested;
};

// The plug-in functions of a library that exports them for `Plugin`.
template <typename Plugin>
Analyzer* Create() {
    return new Plugin;
}

} // namespace TestPlugins
