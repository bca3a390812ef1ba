// An analyzer whose loop never checks the stop request: a stop waits for it no longer than the grace period, the
// analysis shows as running until the loop returns, and no selection, settings change or removal of the node waits
// for it or destroys the analyzer under it. The plug-in is this program itself (its exported functions).
#include "AnalyzerNodeTestSupport.h"

#include "analyzer/Analyzer2.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace AnalyzerNodeTestSupport;
using namespace Tervan::Graph;

constexpr const char* kLeftRunning =
    "Analysis of analyzer \"Stubborn\" in session 31 node 3 did not stop within 1 s: it is left running until it "
    "returns";

std::atomic<bool> gReleased{false};
std::atomic<int> gLoops{0};
std::atomic<int> gAlive{0};
// Analyzers destroyed while their own loop still ran.
std::atomic<int> gDestroyedUnderTheirLoop{0};
// Analyzers destroyed by the thread that ran their loop.
std::atomic<int> gDestroyedByTheirThread{0};

class StubbornAnalyzer : public Analyzer2 {
public:
    StubbornAnalyzer() {
        SetAnalyzerSettings(&mSettings);
        ++gAlive;
    }
    ~StubbornAnalyzer() override {
        if (mLoopRunning.load()) {
            ++gDestroyedUnderTheirLoop;
        }
        if (mLoopThread == std::this_thread::get_id()) {
            ++gDestroyedByTheirThread;
        }
        --gAlive;
    }

    void RunAnalysis() override {
        mLoopThread = std::this_thread::get_id();
        mLoopRunning = true;
        ++gLoops;
        while (!gReleased.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --gLoops;
        mLoopRunning = false;
    }

    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Stubborn"; }
    bool NeedsRerun() override { return false; }

private:
    class NoSettings : public AnalyzerSettings {
    public:
        bool ApplyInterfaceValues() override { return true; }
        void LoadSettings(const char*) override {}
        const char* SaveSettings() override { return ""; }
    };

    NoSettings mSettings;
    std::atomic<bool> mLoopRunning{false};
    // Written by the loop before it reports itself running, read after it has.
    std::thread::id mLoopThread;
};

class AnalyzerStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        gReleased = false;
        gDestroyedUnderTheirLoop = 0;
        gDestroyedByTheirThread = 0;
        mNode = std::make_unique<AnalyzerHarness>();
        mNode->Load(Tervan::Utilities::GetRunningProcessPath());
        mNode->Select("Stubborn");
        mNode->StartAnalysis();
        WaitUntil([] { return gLoops.load() == 1; });
    }

    void TearDown() override {
        gReleased = true;
        mNode.reset();
        WaitUntil([] { return gAlive.load() == 0 && gLoops.load() == 0; });
        EXPECT_EQ(gDestroyedUnderTheirLoop.load(), 0);
    }

    // The node's queued updates applied, those of a loop that has just ended included.
    void Settle() { mNode->Harness().WaitForQueuedActions(); }

    TestSupport::Watchdog mWatchdog;
    std::unique_ptr<AnalyzerHarness> mNode;
};

TEST_F(AnalyzerStopTest, AStopLeavesTheLoopRunningAndShowsTheAnalysisUntilItReturns) {
    TestSupport::LockedStdoutCapture output;
    mNode->StopAnalysis();
    EXPECT_TRUE(mNode->Ready().mIsAnalyzing);
    // The thread still counts: no second analysis starts beside it, and stopping again does not wait again.
    mNode->StartAnalysis();
    mNode->StopAnalysis();
    EXPECT_EQ(gLoops.load(), 1);
    EXPECT_EQ(output.LinesStartingWith(kLeftRunning).size(), 1u);

    // Another session's node is served meanwhile.
    AnalyzerHarness other;
    other.Load(Tervan::Utilities::GetRunningProcessPath());
    other.Select("Stubborn");
    EXPECT_NO_THROW(other.Ready());

    gReleased = true;
    WaitUntil([this] {
        Settle();
        return !mNode->Ready().mIsAnalyzing;
    });
    // The analyzer was stopped for good by the first request: it does not start again, a fresh one does.
    mNode->StartAnalysis();
    EXPECT_FALSE(mNode->Ready().mIsAnalyzing);
    EXPECT_EQ(output.LinesStartingWith("StartAnalysis refused: analyzer \"Stubborn\"").size(), 1u);
    mNode->Select("Stubborn");
    mNode->StartAnalysis();
    EXPECT_TRUE(mNode->Ready().mIsAnalyzing);
    mNode->StopAnalysis();
    EXPECT_FALSE(mNode->Ready().mIsAnalyzing);
    EXPECT_EQ(output.LinesStartingWith(kLeftRunning).size(), 1u);
}

TEST_F(AnalyzerStopTest, SelectingAndRemovingLeaveTheAnalyzerToItsThread) {
    TestSupport::LockedStdoutCapture output;
    // A new analyzer replaces the one whose loop runs on; the old one lives as long as its loop.
    mNode->Select("Stubborn");
    EXPECT_EQ(gAlive.load(), 2);
    EXPECT_FALSE(mNode->Ready().mIsAnalyzing);
    mNode->StartAnalysis();
    WaitUntil([] { return gLoops.load() == 2; });

    // The node goes, the plug-in list with it, while both loops run. Each let-go names the loop in one line (a stop's
    // own line is not written as well).
    mNode.reset();
    EXPECT_EQ(gAlive.load(), 2);
    EXPECT_EQ(output.LinesStartingWith(kLeftRunning).size(), 0u);
    for (const char* request : {"SelectAnalyzer", "the node's end"}) {
        EXPECT_EQ(output
                      .LinesStartingWith("Letting go of analyzer \"Stubborn\" in session 31 node 3 for " +
                                         std::string(request))
                      .size(),
                  1u)
            << output.Text();
    }
    EXPECT_EQ(output.Occurrences("it did not return from RunAnalysis within 1 s, and is left to that call"), 2u)
        << output.Text();
    gReleased = true;
    // Each analyzer is destroyed by its own thread once its loop has returned.
    WaitUntil([] { return gAlive.load() == 0; });
    EXPECT_EQ(gDestroyedByTheirThread.load(), 2);
}

TEST_F(AnalyzerStopTest, SettingsAreLeftAloneWhileTheLoopReadsThem) {
    mNode->SetSettings({});
    const auto state = mNode->State();
    ASSERT_TRUE(state->mCurrentAnalyzer.has_value());
    EXPECT_TRUE(std::holds_alternative<NotReady>(state->mCurrentAnalyzer->mState));
    EXPECT_EQ(state->mCurrentAnalyzer->mSettings.mSettingsChangeFailedString,
              "Cannot set settings while the analysis has not stopped");

    gReleased = true;
    WaitUntil([] { return gLoops.load() == 0; });
    mNode->SetSettings({});
    EXPECT_NO_THROW(mNode->Ready());
}

} // namespace

// The plug-in functions of this program, which the tests load as a plug-in library.
const char* GetAnalyzerName() {
    return "Stubborn";
}

Analyzer* CreateAnalyzer() {
    return new StubbornAnalyzer;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
