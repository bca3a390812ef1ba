// One of the host's calls into the analyzer does not return, as its settings choose: "Stuck call" names it (the
// generator, the table or bubble text function, or the analysis loop, which then ignores the stop request), and
// "Seconds" how long its first call takes (0: every call waits until the file that the environment variable
// STUCK_CALLS_RELEASE_FILE names exists). Each such call, on entering, adds its function's name as a line to that file
// with ".entered" added. Otherwise the analyzer hands over ten frames of ten samples at its start, with bubbles on
// channel 0, and its loop waits for the stop. Built, like Stubborn, without the shared test parts, so that its
// unloading can be watched.
//
// The calls the host makes on its server thread are held by the environment variable STUCK_CALLS_SERVER_CALL instead
// (see HoldOnTheServerThread below), since a stuck one holds every request, the settings' own among them.
#include "analyzer/Analyzer2.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettings.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

enum class Call { None = 0, Generator = 1, TableText = 2, BubbleText = 3, Loop = 4 };

const char* ReleaseFile() {
    return std::getenv("STUCK_CALLS_RELEASE_FILE");
}

bool Released() {
    const char* file = ReleaseFile();
    return file != nullptr && ::access(file, F_OK) == 0;
}

// ---- The calls on the host's server thread ----

// Holds the calling thread in `name` until the release file exists, when STUCK_CALLS_SERVER_CALL names it
// ("CreateAnalyzer", "ApplyInterfaceValues" or "SetupResults"); marks the call entered as the others do.
void HoldOnTheServerThread(const char* name) {
    const char* chosen = std::getenv("STUCK_CALLS_SERVER_CALL");
    if (chosen == nullptr || std::strcmp(chosen, name) != 0) {
        return;
    }
    if (const char* file = ReleaseFile()) {
        std::ofstream(std::string(file) + ".entered", std::ios::app) << name << "\n";
    }
    while (!Released()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- The calls the settings choose ----

class StuckSettings : public AnalyzerSettings {
public:
    StuckSettings() {
        mCallInterface.SetTitleAndTooltip("Stuck call", "The call that does not return");
        mCallInterface.AddNumber(0, "None", "");
        mCallInterface.AddNumber(1, "BuildSimulationChannels", "");
        mCallInterface.AddNumber(2, "BuildFrameTableText", "");
        mCallInterface.AddNumber(3, "BuildBubbleText", "");
        mCallInterface.AddNumber(4, "RunAnalysis", "");
        mCallInterface.SetNumber(0);
        AddInterface(&mCallInterface);
        mSecondsInterface.SetTitleAndTooltip("Seconds", "How long its first call takes; 0: until released");
        mSecondsInterface.SetMin(0);
        mSecondsInterface.SetMax(60);
        mSecondsInterface.SetInteger(0);
        AddInterface(&mSecondsInterface);
    }
    bool ApplyInterfaceValues() override {
        HoldOnTheServerThread("ApplyInterfaceValues");
        mCall = static_cast<Call>(static_cast<int>(mCallInterface.GetNumber()));
        mSeconds = mSecondsInterface.GetInteger();
        return true;
    }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

    Call mCall = Call::None;
    int mSeconds = 0;

private:
    AnalyzerSettingInterfaceNumberList mCallInterface;
    AnalyzerSettingInterfaceInteger mSecondsInterface;
};

// Holds the calling thread in `call` when the settings make it the stuck one.
class Holder {
public:
    explicit Holder(const StuckSettings& settings) : mSettings(settings) {}

    void Hold(Call call, const char* name) {
        if (mSettings.mCall != call) {
            return;
        }
        const int seconds = mSettings.mSeconds;
        if (seconds > 0 && mHeld.exchange(true)) {
            return;
        }
        if (const char* file = ReleaseFile()) {
            std::ofstream(std::string(file) + ".entered", std::ios::app) << name << "\n";
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (seconds > 0 ? std::chrono::steady_clock::now() < until : !Released()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    const StuckSettings& mSettings;
    std::atomic<bool> mHeld{false};
};

// The frame's number as text. Not with std::to_string, whose digit table is a unique symbol: a library that defines one
// is never unloaded.
std::string Number(U64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

class StuckResults : public AnalyzerResults {
public:
    explicit StuckResults(Holder& holder) : mHolder(holder) {}
    void BuildBubbleText(U64 frameIndex, Channel&, DisplayBase) override {
        mHolder.Hold(Call::BubbleText, "BuildBubbleText");
        AddResultString(Number(frameIndex).c_str());
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase) override {
        mHolder.Hold(Call::TableText, "BuildFrameTableText");
        AddTabularText(Number(frameIndex).c_str());
    }
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

private:
    Holder& mHolder;
};

class StuckCalls : public Analyzer2 {
public:
    StuckCalls() : mHolder(mSettings) {
        HoldOnTheServerThread("CreateAnalyzer");
        SetAnalyzerSettings(&mSettings);
    }

    void SetupResults() override {
        HoldOnTheServerThread("SetupResults");
        mResults = std::make_unique<StuckResults>(mHolder);
        mResults->AddChannelBubblesWillAppearOn(Channel(0, 0, ChannelDataType::Digital));
        SetAnalyzerResults(mResults.get());
    }

    void RunAnalysis() override {
        for (S64 frame = 0; frame < 10; ++frame) {
            Frame added;
            added.mStartingSampleInclusive = 10 * frame;
            added.mEndingSampleInclusive = 10 * frame + 9;
            mResults->AddFrame(added);
        }
        mResults->CommitResults();
        mHolder.Hold(Call::Loop, "RunAnalysis");
        for (;;) {
            CheckIfThreadShouldExit();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        mHolder.Hold(Call::Generator, "BuildSimulationChannels");
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Stuck Calls"; }
    bool NeedsRerun() override { return false; }

private:
    StuckSettings mSettings;
    Holder mHolder;
    std::unique_ptr<StuckResults> mResults;
};

} // namespace

const char* GetAnalyzerName() {
    return "Stuck Calls";
}

Analyzer* CreateAnalyzer() {
    return new StuckCalls;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
