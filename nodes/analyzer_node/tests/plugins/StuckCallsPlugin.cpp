// One of the host's calls into the analyzer does not return, as its settings choose: "Stuck call" names it (the
// generator, the table or bubble text function, or the analysis loop, which then ignores the stop request), and
// "Seconds" and "Milliseconds" how long its first call takes (both 0: every call waits until the file that the
// environment variable STUCK_CALLS_RELEASE_FILE names exists), or every call with "Every call" set. Each such call, on
// entering, adds its function's name as a line to that file with ".entered" added. An analyzer whose settings chose a
// call also keeps a journal of it in that file with ".journal" added: a line "entered <function> <time>" and "returned
// <function> <time>" for each call of that function, and "destroyed <time>" when it is destroyed, the times in seconds
// of the monotonic clock. Otherwise the analyzer hands over "Frames" frames (ten by default) of ten samples each at its
// start, with bubbles on channel 0, and its loop waits for the stop, adding a frame every "Frame period" milliseconds
// meanwhile when that is set. Built, like Stubborn, without the shared test parts, so that its unloading can be
// watched.
//
// The calls the host makes on its server thread are held by the environment variable STUCK_CALLS_SERVER_CALL instead
// (see HoldOnTheServerThread below), since a stuck one holds every request, the settings' own among them.
#include "analyzer/Analyzer2.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettings.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Adds `event` and the time to the journal.
void Journal(const std::string& event) {
    const char* file = ReleaseFile();
    if (file == nullptr) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char time[32];
    std::snprintf(time, sizeof time, " %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    std::ofstream(std::string(file) + ".journal", std::ios::app) << event << time;
}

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
        AddInteger(mSecondsInterface, "Seconds",
                   "How long its first call takes, with Milliseconds; both 0: until released", 0, 60, 0);
        mEveryCallInterface.SetTitleAndTooltip("Every call", "Whether every call takes that long, not only the first");
        mEveryCallInterface.SetValue(false);
        AddInterface(&mEveryCallInterface);
        AddInteger(mMillisecondsInterface, "Milliseconds", "Added to Seconds", 0, 999, 0);
        AddInteger(mFramesInterface, "Frames", "The frames made at the start", 1, 1000000, 10);
        AddInteger(mFramePeriodInterface, "Frame period", "Milliseconds between the frames made later; 0: none", 0,
                   60000, 0);
    }
    bool ApplyInterfaceValues() override {
        HoldOnTheServerThread("ApplyInterfaceValues");
        mCall = static_cast<Call>(static_cast<int>(mCallInterface.GetNumber()));
        mTaken = std::chrono::seconds(mSecondsInterface.GetInteger()) +
                 std::chrono::milliseconds(mMillisecondsInterface.GetInteger());
        mEveryCall = mEveryCallInterface.GetValue();
        mFrames = mFramesInterface.GetInteger();
        mFramePeriod = std::chrono::milliseconds(mFramePeriodInterface.GetInteger());
        return true;
    }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

    Call mCall = Call::None;
    // How long a call takes; 0: until released.
    std::chrono::milliseconds mTaken{0};
    bool mEveryCall = false;
    S64 mFrames = 10;
    std::chrono::milliseconds mFramePeriod{0};

private:
    void AddInteger(AnalyzerSettingInterfaceInteger& setting,
                    const char* title,
                    const char* tooltip,
                    int minimum,
                    int maximum,
                    int value) {
        setting.SetTitleAndTooltip(title, tooltip);
        setting.SetMin(minimum);
        setting.SetMax(maximum);
        setting.SetInteger(value);
        AddInterface(&setting);
    }

    AnalyzerSettingInterfaceNumberList mCallInterface;
    AnalyzerSettingInterfaceInteger mSecondsInterface;
    AnalyzerSettingInterfaceBool mEveryCallInterface;
    AnalyzerSettingInterfaceInteger mMillisecondsInterface;
    AnalyzerSettingInterfaceInteger mFramesInterface;
    AnalyzerSettingInterfaceInteger mFramePeriodInterface;
};

// Holds the calling thread in `call` when the settings make it the stuck one, and journals the call.
class Holder {
public:
    explicit Holder(const StuckSettings& settings) : mSettings(settings) {}
    ~Holder() {
        if (mSettings.mCall != Call::None) {
            Journal("destroyed");
        }
    }

    // Entered when made; returned when destroyed.
    class Entry {
    public:
        Entry(Holder& holder, Call call, const char* name) : mJournaled(holder.mSettings.mCall == call), mName(name) {
            if (mJournaled) {
                Journal(std::string("entered ") + mName);
            }
            holder.Hold(call, name);
        }
        ~Entry() {
            if (mJournaled) {
                Journal(std::string("returned ") + mName);
            }
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        const bool mJournaled;
        const char* const mName;
    };

private:
    void Hold(Call call, const char* name) {
        if (mSettings.mCall != call) {
            return;
        }
        const auto taken = mSettings.mTaken;
        if (taken.count() > 0 && !mSettings.mEveryCall && mHeld.exchange(true)) {
            return;
        }
        if (const char* file = ReleaseFile()) {
            std::ofstream(std::string(file) + ".entered", std::ios::app) << name << "\n";
        }
        if (taken.count() > 0) {
            std::this_thread::sleep_for(taken);
            return;
        }
        while (!Released()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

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
        const Holder::Entry entry(mHolder, Call::BubbleText, "BuildBubbleText");
        AddResultString(Number(frameIndex).c_str());
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase) override {
        const Holder::Entry entry(mHolder, Call::TableText, "BuildFrameTableText");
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
        S64 frame = 0;
        const auto add = [this, &frame] {
            Frame added;
            added.mStartingSampleInclusive = 10 * frame;
            added.mEndingSampleInclusive = 10 * frame + 9;
            mResults->AddFrame(added);
            ++frame;
        };
        while (frame < mSettings.mFrames) {
            add();
        }
        mResults->CommitResults();
        const Holder::Entry entry(mHolder, Call::Loop, "RunAnalysis");
        auto next = std::chrono::steady_clock::now() + mSettings.mFramePeriod;
        for (;;) {
            CheckIfThreadShouldExit();
            if (mSettings.mFramePeriod.count() > 0 && std::chrono::steady_clock::now() >= next) {
                add();
                mResults->CommitResults();
                next += mSettings.mFramePeriod;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        const Holder::Entry entry(mHolder, Call::Generator, "BuildSimulationChannels");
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
