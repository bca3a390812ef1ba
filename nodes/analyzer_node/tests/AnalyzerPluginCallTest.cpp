// The plug-in's calls outside its analysis loop hold up no request: its generator runs on a thread of its own, one step
// at a time; its text functions run without the node's lock; whatever must let go of the analyzer, or change its
// settings, waits for a call that does not return no longer than the grace period and then leaves the analyzer to it,
// whose thread destroys it once the call returns. A call that throws is a refusal. The plug-in is this program itself
// (its exported functions), controlled through the globals below.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer/Analyzer2.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer_node/AnalyzerCallGate.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "graph/actions/node/ApiProviderRemoved.h"
#include "graph/engine/TeardownDeadlineProvider.h"
#include "graph/records/JsonData.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace AnalyzerNodeTestSupport;
using namespace Tervan::Graph;
namespace Levels = Tervan::Digital::BitState_impl;

// Held: the generator, the table or bubble text function, or the analysis loop (which then ignores the stop request)
// waits in its call until released.
std::atomic<bool> gHoldGenerator{false};
std::atomic<bool> gHoldTable{false};
std::atomic<bool> gHoldBubbles{false};
std::atomic<bool> gHoldLoop{false};
// Throw from ApplyInterfaceValues, from SetupResults, from the generator, or from DestroyAnalyzer (once the analyzer
// is deleted).
std::atomic<bool> gThrowOnApply{false};
std::atomic<bool> gThrowOnSetup{false};
std::atomic<bool> gThrowFromGenerator{false};
std::atomic<bool> gThrowOnDestroy{false};

std::atomic<int> gAlive{0};
std::atomic<int> gGeneratorCalls{0};
std::atomic<int> gGeneratorsRunning{0};
std::atomic<int> gMostGeneratorsRunning{0};
std::atomic<int> gTablesRunning{0};
std::atomic<int> gBubblesRunning{0};
std::atomic<int> gLoops{0};
std::atomic<bool> gFramesAdded{false};
// Analyzers destroyed while a call of theirs still ran, and by a thread other than the test's.
std::atomic<int> gDestroyedUnderACall{0};
std::atomic<int> gDestroyedElsewhere{0};
std::thread::id gTestThread;

constexpr const char* kThrown = "no \"such\" settings\nFORGED: line";

void WaitWhile(const std::atomic<bool>& held) {
    while (held.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The serial of the analyzer made last.
std::atomic<int> gLastSerial{0};

// What the host did with one analyzer, by its serial (the analyzers are numbered from 1 in the order they are made):
// its calls entered (every call of the host's into the plug-in's code but the constructor), when and on which thread
// the last of them returned, and when and on which thread the analyzer was destroyed.
class Journal {
public:
    using Clock = std::chrono::steady_clock;

    // A call of the analyzer's, entered while this lives.
    class Call {
    public:
        explicit Call(int serial) : mSerial(serial) { At(serial).mCalls.fetch_add(1); }
        ~Call() {
            Journal& journal = At(mSerial);
            std::lock_guard lock(journal.mMutex);
            journal.mReturned = Clock::now();
            journal.mReturnThread = std::this_thread::get_id();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        const int mSerial;
    };

    static int NextSerial() { return ++gLastSerial; }
    static int LastSerial() { return gLastSerial.load(); }
    static Journal& At(int serial) {
        static std::array<Journal, 1024> journals;
        return journals.at(static_cast<size_t>(serial) % journals.size());
    }

    void Destroyed() {
        std::lock_guard lock(mMutex);
        mDestroyed = Clock::now();
        mDestroyThread = std::this_thread::get_id();
    }
    int Calls() const { return mCalls.load(); }
    bool IsDestroyed() const {
        std::lock_guard lock(mMutex);
        return mDestroyed.has_value();
    }
    std::thread::id DestroyThread() const {
        std::lock_guard lock(mMutex);
        return mDestroyThread;
    }
    std::thread::id ReturnThread() const {
        std::lock_guard lock(mMutex);
        return mReturnThread;
    }
    // From the return of its last call to its destruction.
    Clock::duration FromReturnToDestroy() const {
        std::lock_guard lock(mMutex);
        return mDestroyed && mReturned ? *mDestroyed - *mReturned : Clock::duration::max();
    }

private:
    std::atomic<int> mCalls{0};
    // Guards the members below; a leaf.
    mutable std::mutex mMutex;
    std::optional<Clock::time_point> mReturned;
    std::thread::id mReturnThread;
    std::optional<Clock::time_point> mDestroyed;
    std::thread::id mDestroyThread;
};

// One Integer setting, "Period", which the generator and the text functions read without a lock of their own: a
// settings change must not run beside them.
class CallSettings : public AnalyzerSettings {
public:
    explicit CallSettings(int serial) : mSerial(serial) {
        mPeriodInterface.SetTitleAndTooltip("Period", "Samples between transitions");
        mPeriodInterface.SetMin(1);
        mPeriodInterface.SetMax(1000);
        mPeriodInterface.SetInteger(mPeriod);
        AddInterface(&mPeriodInterface);
    }
    bool ApplyInterfaceValues() override {
        const Journal::Call call(mSerial);
        if (gThrowOnApply.load()) {
            throw std::runtime_error(kThrown);
        }
        mPeriod = mPeriodInterface.GetInteger();
        return true;
    }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

    int mPeriod = 10;

private:
    const int mSerial;
    AnalyzerSettingInterfaceInteger mPeriodInterface;
};

class CallResults : public AnalyzerResults {
public:
    CallResults(const CallSettings& settings, int serial) : mSettings(settings), mSerial(serial) {}
    void BuildBubbleText(U64 frameIndex, Channel&, DisplayBase) override {
        const Journal::Call call(mSerial);
        ++gBubblesRunning;
        WaitWhile(gHoldBubbles);
        Text(frameIndex, true);
        --gBubblesRunning;
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase) override {
        const Journal::Call call(mSerial);
        ++gTablesRunning;
        WaitWhile(gHoldTable);
        Text(frameIndex, false);
        --gTablesRunning;
    }
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

private:
    void Text(U64 frameIndex, bool bubble) {
        const std::string text = std::to_string(frameIndex) + "/" + std::to_string(mSettings.mPeriod);
        bubble ? AddResultString(text.c_str()) : AddTabularText(text.c_str());
    }

    const CallSettings& mSettings;
    const int mSerial;
};

// Hands over results with ten frames at its start, then waits for the stop. Its generator makes one channel that
// toggles every "Period" samples.
class CallAnalyzer : public Analyzer2 {
public:
    CallAnalyzer() : mSerial(Journal::NextSerial()), mSettings(mSerial), mSimulated(1) {
        SetAnalyzerSettings(&mSettings);
        ++gAlive;
    }
    ~CallAnalyzer() override {
        if (mInCall.load() > 0) {
            ++gDestroyedUnderACall;
        }
        if (std::this_thread::get_id() != gTestThread) {
            ++gDestroyedElsewhere;
        }
        Journal::At(mSerial).Destroyed();
        --gAlive;
    }

    void SetupResults() override {
        const Journal::Call call(mSerial);
        mResults = std::make_unique<CallResults>(mSettings, mSerial);
        mResults->AddChannelBubblesWillAppearOn(Channel(0, 0, ChannelDataType::Digital));
        SetAnalyzerResults(mResults.get());
        if (gThrowOnSetup.load()) {
            throw std::runtime_error(kThrown);
        }
    }

    void RunAnalysis() override {
        const Journal::Call call(mSerial);
        ++gLoops;
        for (S64 frame = 0; frame < 10; ++frame) {
            Frame added;
            added.mStartingSampleInclusive = 10 * frame;
            added.mEndingSampleInclusive = 10 * frame + 9;
            mResults->AddFrame(added);
        }
        mResults->CommitResults();
        gFramesAdded = true;
        struct Leave {
            ~Leave() { --gLoops; }
        } leave;
        WaitWhile(gHoldLoop);
        for (;;) {
            CheckIfThreadShouldExit();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    U32 BuildSimulationChannels(U64 newest, U32 rate, SimulationChannelDescriptor** channels) override {
        const Journal::Call call(mSerial);
        ++mInCall;
        ++gGeneratorCalls;
        const int running = ++gGeneratorsRunning;
        for (int most = gMostGeneratorsRunning.load(); running > most;) {
            gMostGeneratorsRunning.compare_exchange_weak(most, running);
        }
        WaitWhile(gHoldGenerator);
        if (gThrowFromGenerator.load()) {
            --gGeneratorsRunning;
            --mInCall;
            throw std::runtime_error(kThrown);
        }
        for (auto& channel : mSimulated) {
            channel.SetSampleRate(rate);
            while (channel.GetCurrentSampleNumber() < newest) {
                channel.Advance(static_cast<U32>(mSettings.mPeriod));
                channel.Transition();
            }
        }
        *channels = mSimulated.data();
        --gGeneratorsRunning;
        --mInCall;
        return static_cast<U32>(mSimulated.size());
    }

    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Calls"; }
    bool NeedsRerun() override { return false; }

private:
    const int mSerial;
    CallSettings mSettings;
    std::unique_ptr<CallResults> mResults;
    std::vector<SimulationChannelDescriptor> mSimulated;
    std::atomic<int> mInCall{0};
};

class AnalyzerPluginCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        gTestThread = std::this_thread::get_id();
        ReleaseAll();
        gThrowOnApply = false;
        gThrowOnSetup = false;
        gThrowFromGenerator = false;
        gThrowOnDestroy = false;
        gGeneratorCalls = 0;
        gMostGeneratorsRunning = 0;
        gDestroyedUnderACall = 0;
        gDestroyedElsewhere = 0;
        gFramesAdded = false;
        mStore.Append(std::vector<uint64_t>(20, 10), Levels::Low);
        MakeNode();
    }

    // A started node with the store lent at 0, every output attached, and a "Calls" analyzer; in a graph whose
    // teardown has not begun.
    void MakeNode() {
        mTeardown = std::make_shared<TeardownDeadlineProvider>();
        mNode = std::make_unique<AnalyzerHarness>(1, TestSupport::TestInjector::Providers{mTeardown});
        mNode->Harness().SetApi(mStore.Api(), 0);
        mNode->Harness().AttachOutput("simulation", 0);
        mNode->Harness().AttachOutput("frames");
        mNode->Harness().AttachOutput("results");
        mNode->Harness().AttachInput("requests");
        ASSERT_TRUE(mNode->Harness().Start());
        mNode->Load(Tervan::Utilities::GetRunningProcessPath());
        mNode->Select("Calls");
    }

    void TearDown() override {
        ReleaseAll();
        mNode.reset();
        WaitUntil([] { return gAlive.load() == 0 && gLoops.load() == 0; });
        EXPECT_EQ(gDestroyedUnderACall.load(), 0);
    }

    static void ReleaseAll() {
        gHoldGenerator = false;
        gHoldTable = false;
        gHoldBubbles = false;
        gHoldLoop = false;
    }

    void StartSimulation() {
        LegacyAnalyzerActions::StartSimulation start;
        start.mSamplingConfiguration.mSampleRate = 1000.0;
        mNode->Dispatch(start);
    }

    // Advances the clock a period and runs the pass that asks for the step, which the generator then holds.
    void HoldAStep() {
        gHoldGenerator = true;
        const int calls = gGeneratorCalls.load();
        mNode->Clock().Advance(kPeriod);
        mNode->Harness().RunUntilIdle();
        WaitUntil([calls] { return gGeneratorCalls.load() == calls + 1; });
    }

    // Starts the analysis, whose loop hands over ten frames at once.
    void Analyse() {
        gFramesAdded = false;
        mNode->StartAnalysis();
        WaitUntil([] { return gFramesAdded.load(); });
    }

    // An analysis whose poll's rows job (ten rows of five columns) the table text function holds in its first call.
    void HoldARowsJob() {
        Analyse();
        gHoldTable = true;
        mNode->Clock().Advance(kPeriod);
        mNode->Harness().RunUntilIdle();
        WaitUntil([] { return gTablesRunning.load() == 1; });
    }

    // An analysis whose render of request 7 (ten bubbles) the bubble text function holds in its first call.
    void HoldARender() {
        Analyse();
        gHoldBubbles = true;
        PushRender(7);
        mNode->Harness().RunUntilIdle();
        WaitUntil([] { return gBubblesRunning.load() == 1; });
    }

    // An analysis whose loop holds on, ignoring the stop request until released.
    void HoldTheLoop() {
        gHoldLoop = true;
        Analyse();
    }

    // Runs one simulation step: the pass that asks for it, the generator's call, and the pass that takes it.
    void RunAStep() {
        const int calls = gGeneratorCalls.load();
        mNode->Clock().Advance(kPeriod);
        mNode->Harness().RunUntilIdle();
        WaitUntil([calls] { return gGeneratorCalls.load() == calls + 1; });
        WaitUntil([this] {
            mNode->Harness().RunUntilIdle();
            return !mNode->Kernel().IsSimulationStepRunning();
        });
    }

    // A fresh node, once the analyzers of the one before have gone.
    void MakeFreshNode() {
        ReleaseAll();
        mNode.reset();
        WaitUntil([] { return gAlive.load() == 0 && gLoops.load() == 0; });
        MakeNode();
    }

    // The ways the node lets go of its analyzer. For the node's end the node is gone afterwards.
    enum class LetGoPath { Select, SelectNotLoaded, Removal, Teardown, RemovalThenTeardown };
    struct LetGoPathCase {
        LetGoPath mPath;
        const char* mName;
        // As the line names it.
        const char* mRequest;
    };
    static constexpr const char* kNodeEnd = "the node's end (its removal, or its session's or the server's end)";
    static constexpr LetGoPathCase kLetGoPaths[] = {
        {LetGoPath::Select, "SelectAnalyzer", "SelectAnalyzer"},
        {LetGoPath::SelectNotLoaded, "SelectAnalyzer of a name not loaded", "SelectAnalyzer"},
        {LetGoPath::Removal, "RemoveNode (its connections taken away first, which restarts it)", kNodeEnd},
        {LetGoPath::Teardown, "its graph's teardown (DeleteGraphData, a closed connection, the server's end)",
         kNodeEnd},
        {LetGoPath::RemovalThenTeardown, "RemoveNode followed at once by its graph's teardown", kNodeEnd},
    };

    // A thread of the node's that calls the plug-in, with the call it is held in: the rows job, a render, the
    // generator, the analysis loop. The server thread, whose calls are all made before a let-go, has none.
    struct HeldCall {
        const char* mThread;
        const char* mCall;
        std::function<void()> mHold;
    };
    std::vector<HeldCall> HeldCalls() {
        return {
            {"the rows job (frames x five columns)", "BuildFrameTableText", [this] { HoldARowsJob(); }},
            {"a render (channels x bubbles)", "BuildBubbleText", [this] { HoldARender(); }},
            {"the generator", "BuildSimulationChannels",
             [this] {
                 StartSimulation();
                 HoldAStep();
             }},
            {"the analysis loop", "RunAnalysis", [this] { HoldTheLoop(); }},
        };
    }

    // Runs `cell` for each of `calls` on each let-go path, in a fresh node whose analyzer is held in that call; the
    // analyzer held is the last one made.
    void ForEachCallOnEveryPath(const std::vector<HeldCall>& calls,
                                const std::function<void(const HeldCall&, const LetGoPathCase&)>& cell) {
        for (const auto& call : calls) {
            for (const auto& path : kLetGoPaths) {
                SCOPED_TRACE(std::string(call.mThread) + ", let go of by " + path.mName);
                mWatchdog.Progress();
                MakeFreshNode();
                call.mHold();
                cell(call, path);
            }
        }
    }

    void LetGoBy(LetGoPath path) {
        const auto teardown = [this] {
            mTeardown->Set(std::chrono::steady_clock::now() + TeardownDeadlineProvider::kGrace);
            // The graph's teardown stops its nodes before it ends them.
            mNode->Harness().Stop();
        };
        switch (path) {
            case LetGoPath::Select:
                mNode->Select("Calls");
                break;
            case LetGoPath::SelectNotLoaded:
                mNode->Select("Not Loaded");
                break;
            case LetGoPath::Removal:
                mNode->Harness().ClearApi(0);
                mNode.reset();
                break;
            case LetGoPath::Teardown:
                teardown();
                mNode.reset();
                break;
            case LetGoPath::RemovalThenTeardown:
                mNode->Harness().ClearApi(0);
                teardown();
                mNode.reset();
                break;
        }
    }

    // A render request for the first 100 us of channel 0, at 10 pixels a sample: ten frames, each a bubble.
    void PushRender(uint64_t id) {
        auto request = std::make_shared<LegacyAnalyzer::RenderRequestData>();
        request->mId = id;
        request->mWidthPx = 1000;
        request->mSecondsPerPx = 1e-7;
        request->mMinimumBubbleWidth = 1;
        request->mMinimumBubbleGap = 0;
        request->mChannels = {0};
        mNode->Harness().Push(request, "requests");
    }

    // The answers sent on "results" so far.
    std::vector<std::shared_ptr<const LegacyAnalyzer::RenderResultData>> Answers() {
        std::vector<std::shared_ptr<const LegacyAnalyzer::RenderResultData>> answers;
        for (const auto& record : mNode->Harness().TakeOutput("results")) {
            answers.push_back(std::dynamic_pointer_cast<const LegacyAnalyzer::RenderResultData>(record));
        }
        return answers;
    }

    static std::vector<uint64_t> IdsOf(
        const std::vector<std::shared_ptr<const LegacyAnalyzer::RenderResultData>>& answers) {
        std::vector<uint64_t> ids;
        for (const auto& answer : answers) {
            ids.push_back(answer->mId);
        }
        return ids;
    }

    // The bubbles of the answers, and the texts of their single bubbles.
    static size_t BubblesOf(const std::vector<std::shared_ptr<const LegacyAnalyzer::RenderResultData>>& answers) {
        size_t bubbles = 0;
        for (const auto& answer : answers) {
            for (const auto& [channel, list] : answer->mProtocolBubbles) {
                bubbles += list.size();
            }
        }
        return bubbles;
    }
    static size_t TextsOf(const std::vector<std::shared_ptr<const LegacyAnalyzer::RenderResultData>>& answers) {
        size_t texts = 0;
        for (const auto& answer : answers) {
            for (const auto& [channel, list] : answer->mProtocolBubbles) {
                for (const auto& bubble : list) {
                    if (const auto* single = std::get_if<LegacyAnalyzer::SingleBubble>(&bubble)) {
                        texts += single->mDisplayText.size();
                    }
                }
            }
        }
        return texts;
    }

    std::string FailedString() const {
        const auto state = mNode->State();
        return state->mCurrentAnalyzer ? state->mCurrentAnalyzer->mSettings.mSettingsChangeFailedString.value_or("")
                                       : "(no analyzer)";
    }

    bool IsNotReady() const {
        const auto state = mNode->State();
        return state->mCurrentAnalyzer && std::holds_alternative<NotReady>(state->mCurrentAnalyzer->mState);
    }

    TestSupport::Watchdog mWatchdog{std::chrono::seconds(120)};
    TestStore mStore;
    std::shared_ptr<TeardownDeadlineProvider> mTeardown;
    std::unique_ptr<AnalyzerHarness> mNode;
};

TEST_F(AnalyzerPluginCallTest, AStepIsMadeOnItsOwnThreadOneAtATimeAndPushedByAPass) {
    StartSimulation();
    HoldAStep();
    // The pass that asked for it has returned, and no step is asked for behind the one held, however overdue.
    for (int period = 0; period < 5; ++period) {
        mNode->Clock().Advance(kPeriod);
        EXPECT_FALSE(mNode->Harness().ShouldProcess());
        mNode->Harness().Execute();
    }
    EXPECT_EQ(gGeneratorCalls.load(), 1);
    EXPECT_TRUE(mNode->Harness().TakeOutput("simulation", 0).empty());

    gHoldGenerator = false;
    // The overdue steps follow one at a time, each pushed by a pass, until the node has caught up.
    size_t chunks = 0;
    while (chunks < 6) {
        mNode->Harness().RunUntilIdle();
        chunks += mNode->Harness().TakeOutput("simulation", 0).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(chunks, 6u);
    EXPECT_EQ(gGeneratorCalls.load(), 6);
    EXPECT_EQ(gMostGeneratorsRunning.load(), 1);
}

// A generator that does not return: the stop of the simulation is answered at once, the node's passes and its
// re-evaluation go on, a settings change is refused after the grace period, and a selection lets go of the analyzer,
// which the generator's thread destroys once the call returns, after the step it made is dropped.
TEST_F(AnalyzerPluginCallTest, AGeneratorThatDoesNotReturnHoldsUpNoRequest) {
    TestSupport::LockedStdoutCapture output;
    StartSimulation();
    HoldAStep();

    mNode->Dispatch(LegacyAnalyzerActions::StopSimulation());
    EXPECT_FALSE(mNode->Ready().mIsSimulating);
    EXPECT_FALSE(mNode->Harness().ShouldProcess());

    mNode->SetSettings({IntegerValue{20}});
    EXPECT_TRUE(IsNotReady());
    EXPECT_EQ(FailedString(), "Cannot set settings while the analyzer has not returned from a call");
    EXPECT_EQ(output
                  .LinesStartingWith("SetAnalyzerSettings refused: analyzer \"Calls\"" + std::string(kPlace) +
                                     " did not return from BuildSimulationChannels within 1 s, so its settings are "
                                     "left as they were")
                  .size(),
              1u)
        << output.Text();

    mNode->Select("Calls");
    EXPECT_NO_THROW(mNode->Ready());
    EXPECT_EQ(gAlive.load(), 2);
    EXPECT_EQ(output
                  .LinesStartingWith("Letting go of analyzer \"Calls\"" + std::string(kPlace) +
                                     " for SelectAnalyzer: it did not return from BuildSimulationChannels within 1 s, "
                                     "and is left to that call, whose thread destroys it once the call returns")
                  .size(),
              1u)
        << output.Text();

    gHoldGenerator = false;
    WaitUntil([] { return gAlive.load() == 1; });
    EXPECT_EQ(gDestroyedElsewhere.load(), 1);
    // Its step was dropped with it.
    mNode->Harness().RunUntilIdle();
    EXPECT_TRUE(mNode->Harness().TakeOutput("simulation", 0).empty());
}

TEST_F(AnalyzerPluginCallTest, TheNodeGoesWhileItsGeneratorDoesNotReturn) {
    TestSupport::LockedStdoutCapture output;
    StartSimulation();
    HoldAStep();
    mNode.reset();
    EXPECT_EQ(gAlive.load(), 1);
    EXPECT_EQ(output.LinesStartingWith("Letting go of analyzer \"Calls\"" + std::string(kPlace) + " for the node's end")
                  .size(),
              1u)
        << output.Text();
    gHoldGenerator = false;
    WaitUntil([] { return gAlive.load() == 0; });
    EXPECT_EQ(gDestroyedElsewhere.load(), 1);
}

// A render request waits for the text thread while it makes something else, but never for a text function already
// overdue (kCallGrace of the node's clock): it is then answered at once without its texts, first the one that function
// holds, with one line for the analyzer. Once the function returns, renders get their texts again; an answer made for a
// request answered meanwhile is dropped.
TEST_F(AnalyzerPluginCallTest, ARenderNeverWaitsForATextFunctionAlreadyOverdue) {
    const struct {
        const char* function;
        std::atomic<bool>* hold;
        std::atomic<int>* running;
    } cases[] = {
        {"BuildFrameTableText", &gHoldTable, &gTablesRunning},
        {"BuildBubbleText", &gHoldBubbles, &gBubblesRunning},
    };
    uint64_t id = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.function);
        TestSupport::LockedStdoutCapture output;
        mNode->Select("Calls");
        gFramesAdded = false;
        mNode->StartAnalysis();
        WaitUntil([] { return gFramesAdded.load(); });
        mNode->Settle();
        mNode->Harness().TakeOutput("frames");

        *test.hold = true;
        const uint64_t held = ++id;
        if (test.hold == &gHoldTable) {
            // A poll's rows, on the text thread.
            mNode->Clock().Advance(kPeriod);
        } else {
            PushRender(held);
        }
        mNode->Harness().RunUntilIdle();
        WaitUntil([&test] { return test.running->load() == 1; });

        // The pass has returned; the next request waits for the text thread, not yet overdue.
        const uint64_t waiting = ++id;
        PushRender(waiting);
        EXPECT_FALSE(mNode->Harness().ShouldProcess());
        mNode->Clock().Advance(kPeriod * 9);
        mNode->Harness().RunUntilIdle();
        EXPECT_TRUE(Answers().empty());

        // Overdue: answered at once, in order, without texts, and said once.
        mNode->Clock().Advance(kPeriod);
        EXPECT_TRUE(mNode->Harness().ShouldProcess());
        mNode->Harness().RunUntilIdle();
        PushRender(++id);
        mNode->Harness().RunUntilIdle();
        std::vector<uint64_t> expected{waiting, id};
        if (test.hold == &gHoldBubbles) {
            expected.insert(expected.begin(), held);
        }
        const auto answers = Answers();
        EXPECT_EQ(IdsOf(answers), expected);
        EXPECT_EQ(TextsOf(answers), 0u);
        EXPECT_EQ(BubblesOf(answers), 10 * expected.size());
        EXPECT_EQ(
            output
                .LinesStartingWith("Render request " + std::to_string(expected.front()) + " to analyzer \"Calls\"" +
                                   std::string(kPlace) + " answered without its bubbles' texts: " + test.function +
                                   " has not returned for 1 s; renders are answered so until it returns, and "
                                   "this is said once for this analyzer")
                .size(),
            1u)
            << output.Text();
        EXPECT_EQ(output.LinesStartingWith("Render request").size(), 1u) << output.Text();

        // Returned: what it made for a request answered meanwhile is dropped, and renders have their texts again.
        *test.hold = false;
        mNode->Settle();
        PushRender(++id);
        mNode->Settle();
        const auto later = Answers();
        EXPECT_EQ(IdsOf(later), std::vector<uint64_t>{id});
        EXPECT_EQ(TextsOf(later), 10u);
        mNode->StopAnalysis();
    }
}

// Every call of the plug-in's that the node makes from its own threads, stuck, on every path that lets go of the
// analyzer: the path is answered within the grace period (a wait without bound would hang here, the call being held
// until the path has returned), with one line naming the analyzer, the node and the call; the analyzer stays with the
// call, whose thread destroys it once it returns, and nothing of it leaves the node after the path. The requests that
// only stop something are answered without waiting for the call and say nothing new (a loop that ignores the stop
// request keeps its own line); a settings change is refused.
TEST_F(AnalyzerPluginCallTest, EveryPathLetsGoOfAStuckCallWithinTheGraceAndSaysWhich) {
    enum class Path { Select, SelectNotLoaded, NodeEnd };
    struct Kind {
        const char* call;
        std::function<void()> stick;
        const char* refusal;
    };
    const Kind kinds[] = {
        {"BuildSimulationChannels", [this] { HoldAStep(); },
         "Cannot set settings while the analyzer has not returned from a call"},
        {"BuildFrameTableText", [this] { HoldARowsJob(); },
         "Cannot set settings while the analyzer has not returned from a call"},
        {"BuildBubbleText", [this] { HoldARender(); },
         "Cannot set settings while the analyzer has not returned from a call"},
        {"RunAnalysis", [this] { HoldTheLoop(); }, "Cannot set settings while the analysis has not stopped"},
    };
    const struct {
        Path path;
        const char* request;
    } paths[] = {
        {Path::Select, "SelectAnalyzer"},
        {Path::SelectNotLoaded, "SelectAnalyzer"},
        {Path::NodeEnd, "the node's end (its removal, or its session's or the server's end)"},
    };
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    for (const auto& kind : kinds) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string(kind.call) + " for " + path.request +
                         (path.path == Path::SelectNotLoaded ? " (of a name not loaded)" : ""));
            mWatchdog.Progress();
            if (mNode == nullptr) {
                MakeNode();
            }
            gDestroyedElsewhere = 0;
            mNode->Select("Calls");
            StartSimulation();
            kind.stick();
            TestSupport::LockedStdoutCapture output;

            // Only stops: answered without waiting for the call, and nothing new is said (but a loop's own line).
            mNode->Dispatch(LegacyAnalyzerActions::StopSimulation());
            EXPECT_FALSE(mNode->Ready().mIsSimulating);
            mNode->StopAnalysis();
            mNode->Harness().Stop();
            ASSERT_TRUE(mNode->Harness().Start());
            const size_t loopLines = output.LinesStartingWith("Analysis of " + subject + " did not stop").size();
            EXPECT_EQ(loopLines, std::string(kind.call) == "RunAnalysis" ? 1u : 0u) << output.Text();
            EXPECT_TRUE(output.LinesStartingWith("Letting go").empty()) << output.Text();

            // A settings change waits for the call the grace period, and is refused.
            mNode->SetSettings({IntegerValue{20}});
            EXPECT_TRUE(IsNotReady());
            EXPECT_EQ(FailedString(), kind.refusal);
            mNode->Harness().TakeOutput("frames");
            mNode->Harness().TakeOutput("results");
            mNode->Harness().TakeOutput("simulation", 0);

            // The path lets go of the analyzer.
            switch (path.path) {
                case Path::Select:
                    mNode->Select("Calls");
                    EXPECT_NO_THROW(mNode->Ready());
                    break;
                case Path::SelectNotLoaded:
                    mNode->Select("Not Loaded");
                    EXPECT_FALSE(mNode->State()->mCurrentAnalyzer.has_value());
                    break;
                case Path::NodeEnd:
                    mNode.reset();
                    break;
            }
            const auto lines = output.LinesStartingWith("Letting go");
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_EQ(lines[0].substr(0, lines[0].find(" [ ")),
                      "Letting go of " + subject + " for " + path.request + ": it did not return from " + kind.call +
                          " within 1 s, and is left to that call, whose thread destroys it once the call returns");
            EXPECT_EQ(gAlive.load(), path.path == Path::Select ? 2 : 1);

            // Returned: the call's thread destroys the analyzer; nothing of it follows the path.
            ReleaseAll();
            WaitUntil([&path] { return gAlive.load() == (path.path == Path::Select ? 1 : 0); });
            EXPECT_EQ(gDestroyedElsewhere.load(), 1);
            if (mNode != nullptr) {
                mNode->Settle();
                EXPECT_TRUE(mNode->Harness().TakeOutput("frames").empty());
                // A render its text thread had taken is answered all the same, from what follows: no results.
                const auto answers = Answers();
                EXPECT_EQ(IdsOf(answers), std::string(kind.call) == "BuildBubbleText" ? std::vector<uint64_t>{7}
                                                                                      : std::vector<uint64_t>{});
                EXPECT_EQ(BubblesOf(answers), 0u);
                mNode->Clock().Advance(kPeriod);
                mNode->Settle();
                EXPECT_TRUE(mNode->Harness().TakeOutput("simulation", 0).empty());
            }
            WaitUntil([] { return gLoops.load() == 0; });
        }
    }
}

// No call of an analyzer let go of begins after its let-go, whichever thread makes its calls and whichever way the node
// lets go of it: only the call in flight returns, and the thread that made it, the last to hold the analyzer, then
// destroys it. The calls made on the server's thread (CreateAnalyzer, the setting interfaces, SetupResults) are made
// by the thread that lets go, so none follows the let-go, and the analyzer goes with it. Each let-go says what did not
// return in one line, a loop that the node's stop only asked to stop (an edit before a removal, the graph's teardown)
// included, which no other line names.
TEST_F(AnalyzerPluginCallTest, NoCallOfAnAnalyzerLetGoOfBeginsAfterItsLetGo) {
    std::vector<HeldCall> calls = HeldCalls();
    calls.push_back({"the server thread", nullptr, [this] {
                         mNode->SetSettings({IntegerValue{20}});
                         Analyse();
                         mNode->StopAnalysis();
                     }});
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    Journal::Clock::duration longest{};
    ForEachCallOnEveryPath(calls, [&](const HeldCall& call, const LetGoPathCase& path) {
        const Journal& journal = Journal::At(Journal::LastSerial());
        TestSupport::LockedStdoutCapture output;

        LetGoBy(path.mPath);
        const int callsAtLetGo = journal.Calls();
        const auto lines = output.LinesStartingWith("Letting go");
        if (call.mCall != nullptr) {
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_EQ(lines[0].substr(0, lines[0].find(" [ ")),
                      "Letting go of " + subject + " for " + path.mRequest + ": it did not return from " + call.mCall +
                          " within 1 s, and is left to that call, whose thread destroys it once the call returns");
            EXPECT_FALSE(journal.IsDestroyed());
        } else {
            EXPECT_TRUE(lines.empty()) << output.Text();
            EXPECT_TRUE(journal.IsDestroyed());
            EXPECT_EQ(journal.DestroyThread(), gTestThread);
        }
        EXPECT_TRUE(output.LinesStartingWith("Analysis of " + subject + " did not stop").empty()) << output.Text();

        // The call in flight returns; none follows it, and its thread destroys the analyzer.
        ReleaseAll();
        WaitUntil([&journal] { return journal.IsDestroyed(); });
        EXPECT_EQ(journal.Calls(), callsAtLetGo);
        if (call.mCall != nullptr) {
            EXPECT_EQ(journal.DestroyThread(), journal.ReturnThread());
            EXPECT_NE(journal.DestroyThread(), gTestThread);
            longest = std::max(longest, journal.FromReturnToDestroy());
        }
        EXPECT_EQ(output.LinesStartingWith("Letting go").size(), lines.size());
    });
    const double milliseconds = std::chrono::duration<double, std::milli>(longest).count();
    RecordProperty("LongestFromReturnToDestroyMs", std::to_string(milliseconds));
    std::cout << "The longest from a held call's return to its analyzer's destruction: " << milliseconds << " ms\n";
}

// A call that returns before the let-go's deadline is no call left: it is not named, and the analyzer goes with the
// let-go, on its thread, as with no call running. Whatever lets go waits for every call thread, the text thread too.
TEST_F(AnalyzerPluginCallTest, ACallThatReturnsWithinTheGraceIsNotNamedAndTheAnalyzerGoesWithTheLetGo) {
    ForEachCallOnEveryPath(HeldCalls(), [this](const HeldCall&, const LetGoPathCase& path) {
        const Journal& journal = Journal::At(Journal::LastSerial());
        TestSupport::LockedStdoutCapture output;

        // Released well within the grace, once the let-go has begun waiting (it begins at once): a call that returned
        // before would show nothing either, but a thread slow to end on a busy machine has the rest of the second.
        std::thread release([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ReleaseAll();
        });
        LetGoBy(path.mPath);
        EXPECT_TRUE(journal.IsDestroyed());
        release.join();
        EXPECT_TRUE(output.LinesStartingWith("Letting go").empty()) << output.Text();
        EXPECT_EQ(journal.DestroyThread(), gTestThread);
    });
}

// Several calls stuck in one node (the generator, a text function, the loop) are waited for together, to the one
// deadline, whichever way the node lets go, and named in one line.
TEST_F(AnalyzerPluginCallTest, SeveralStuckCallsOfOneNodeAreWaitedForOnceAndNamedInOneLine) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    for (const auto& path : kLetGoPaths) {
        SCOPED_TRACE(path.mName);
        mWatchdog.Progress();
        MakeFreshNode();
        HoldTheLoop();
        gHoldTable = true;
        mNode->Clock().Advance(kPeriod);
        mNode->Harness().RunUntilIdle();
        WaitUntil([] { return gTablesRunning.load() == 1; });
        StartSimulation();
        HoldAStep();
        const Journal& journal = Journal::At(Journal::LastSerial());
        TestSupport::LockedStdoutCapture output;

        const auto begun = std::chrono::steady_clock::now();
        LetGoBy(path.mPath);
        const auto taken = std::chrono::steady_clock::now() - begun;
        // Each call waited to a grace of its own would take three.
        EXPECT_LT(taken, 2 * TeardownDeadlineProvider::kGrace) << std::chrono::duration<double>(taken).count() << " s";
        const auto lines = output.LinesStartingWith("Letting go");
        ASSERT_EQ(lines.size(), 1u) << output.Text();
        EXPECT_EQ(lines[0].substr(0, lines[0].find(" [ ")),
                  "Letting go of " + subject + " for " + path.mRequest +
                      ": it did not return from BuildSimulationChannels, BuildFrameTableText nor from RunAnalysis "
                      "within 1 s, and is left to those calls, whose threads destroy it once the last returns");
        EXPECT_TRUE(output.LinesStartingWith("Analysis of " + subject + " did not stop").empty()) << output.Text();

        const int callsAtLetGo = journal.Calls();
        ReleaseAll();
        WaitUntil([&journal] { return journal.IsDestroyed(); });
        EXPECT_EQ(journal.Calls(), callsAtLetGo);
        EXPECT_NE(journal.DestroyThread(), gTestThread);
    }
}

// A generator that throws at every step is said once per simulation, naming the analyzer, its session and node and
// what it threw, and the count of its failed steps when the simulation ends, however it ends.
TEST_F(AnalyzerPluginCallTest, AGeneratorThatThrowsIsSaidOncePerSimulationWithItsCountAtItsEnd) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    const std::string failed = "Simulation step failed: BuildSimulationChannels of " + subject +
                               " threw: no \\\"such\\\" settings\\nFORGED: line; its steps send nothing while it "
                               "throws, and how many failed is said when the simulation ends";
    const struct {
        const char* cause;
        std::function<void()> end;
    } ends[] = {
        {"StopSimulation", [this] { mNode->Dispatch(LegacyAnalyzerActions::StopSimulation()); }},
        {"SetAnalyzerSettings", [this] { mNode->SetSettings({IntegerValue{20}}); }},
        {"SelectAnalyzer", [this] { mNode->Select("Calls"); }},
        {"the node's end (its removal, or its session's or the server's end)", [this] { mNode.reset(); }},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.cause);
        mWatchdog.Progress();
        MakeFreshNode();
        TestSupport::LockedStdoutCapture output;
        // A simulation whose steps all succeed says nothing.
        StartSimulation();
        RunAStep();
        mNode->Dispatch(LegacyAnalyzerActions::StopSimulation());
        EXPECT_TRUE(output.LinesStartingWith("Simulation").empty()) << output.Text();

        // One of three steps succeeds; the first failure is said at once, the count at the end.
        StartSimulation();
        RunAStep();
        gThrowFromGenerator = true;
        RunAStep();
        EXPECT_EQ(output.LinesStartingWith(failed).size(), 1u) << output.Text();
        RunAStep();
        end.end();
        EXPECT_EQ(output.LinesStartingWith(failed).size(), 1u) << output.Text();
        EXPECT_EQ(output
                      .LinesStartingWith("Simulation of " + subject + " ended by " + end.cause +
                                         ": 2 of its 3 steps failed [")
                      .size(),
                  1u)
            << output.Text();
        EXPECT_EQ(output.LinesStartingWith("Simulation").size(), 2u) << output.Text();
        EXPECT_TRUE(output.LinesStartingWith("FORGED").empty());
        gThrowFromGenerator = false;
    }
}

// A DestroyAnalyzer that throws on the thread of a call left running, after the node has gone, is said with the
// plug-in's name quoted and the node's place, as the node's own lines are.
TEST_F(AnalyzerPluginCallTest, ADestroyThatThrowsAfterTheNodeIsGoneNamesThePlugInAndThePlace) {
    TestSupport::LockedStdoutCapture output;
    StartSimulation();
    HoldAStep();
    mNode.reset();
    gThrowOnDestroy = true;
    ReleaseAll();
    // The line follows the analyzer's destructor, once DestroyAnalyzer has thrown.
    const std::string line = "Analyzer plug-in \"Calls\"" + std::string(kPlace) +
                             " failed to destroy its analyzer: no \\\"such\\\" settings\\nFORGED: line [";
    WaitUntil([&] { return !output.LinesStartingWith(line).empty(); });
    EXPECT_EQ(gAlive.load(), 0);
    EXPECT_EQ(output.LinesStartingWith(line).size(), 1u) << output.Text();
    EXPECT_EQ(gDestroyedElsewhere.load(), 1);
}

// A generator and text functions read the settings: a settings change waits for them and they for it. Under
// ThreadSanitizer a change beside them shows as a race on the setting.
TEST_F(AnalyzerPluginCallTest, SettingsChangesNeverRunBesideTheGeneratorOrTheTexts) {
    std::atomic<bool> done{false};
    std::thread passes([&] {
        for (uint64_t id = 0; !done.load(); ++id) {
            mNode->Clock().Advance(kPeriod);
            auto request = std::make_shared<LegacyAnalyzer::RenderRequestData>();
            request->mId = id;
            request->mWidthPx = 100;
            request->mSecondsPerPx = 1e-6;
            request->mChannels = {0};
            mNode->Harness().Push(request, "requests");
            mNode->Harness().RunUntilIdle();
            mNode->Harness().TakeOutput("simulation", 0);
            mNode->Harness().TakeOutput("frames");
            mNode->Harness().TakeOutput("results");
        }
    });
    for (int round = 0; round < 100; ++round) {
        mWatchdog.Progress();
        mNode->SetSettings({IntegerValue{1 + round % 20}});
        StartSimulation();
        mNode->StartAnalysis();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (round % 10 == 9) {
            mNode->Select("Calls");
        }
    }
    done = true;
    passes.join();
}

// A throw out of ApplyInterfaceValues or SetupResults refuses what was asked: NotReady with the plug-in's text, one
// line naming the analyzer, the session and the node, the simulation and the analysis ended, and nothing of a start
// left behind.
TEST_F(AnalyzerPluginCallTest, ACallThatThrowsIsARefusal) {
    const struct {
        const char* what;
        std::atomic<bool>* thrower;
        std::string line;
    } cases[] = {
        {"ApplyInterfaceValues", &gThrowOnApply,
         "SetAnalyzerSettings refused: ApplyInterfaceValues of analyzer \"Calls\"" + std::string(kPlace) +
             " threw: no \\\"such\\\" settings\\nFORGED: line"},
        {"SetupResults", &gThrowOnSetup,
         "StartAnalysis refused: SetupResults of analyzer \"Calls\"" + std::string(kPlace) +
             " threw: no \\\"such\\\" settings\\nFORGED: line; the analyzer shows NotReady"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TestSupport::LockedStdoutCapture output;
        mNode->Select("Calls");
        const bool settings = test.thrower == &gThrowOnApply;
        if (settings) {
            gFramesAdded = false;
            mNode->StartAnalysis();
            WaitUntil([] { return gFramesAdded.load(); });
        }
        const int64_t memory = mNode->Harness().GetMemoryTotal();
        StartSimulation();
        ASSERT_TRUE(mNode->Ready().mIsSimulating);
        *test.thrower = true;
        if (settings) {
            mNode->SetSettings({IntegerValue{5}});
        } else {
            mNode->StartAnalysis();
        }
        *test.thrower = false;
        EXPECT_TRUE(IsNotReady());
        EXPECT_EQ(FailedString(), kThrown);
        EXPECT_EQ(output.LinesStartingWith(test.line).size(), 1u) << output.Text();
        EXPECT_TRUE(output.LinesStartingWith("FORGED").empty());
        EXPECT_EQ(gLoops.load(), 0);
        // No step follows; results handed over by a start that was refused are let go of (those of the analysis a
        // settings change stopped stay, as after any stop).
        mNode->Clock().Advance(2 * kPeriod);
        mNode->Harness().RunUntilIdle();
        EXPECT_TRUE(mNode->Harness().TakeOutput("simulation", 0).empty());
        if (!settings) {
            EXPECT_EQ(mNode->Harness().GetMemoryTotal(), memory);
        }
        // Settings taken make it ready again; an analyzer whose start was refused starts then (one that was stopped
        // for the settings change needs a fresh selection, as any stopped analyzer does).
        mNode->SetSettings({IntegerValue{5}});
        EXPECT_NO_THROW(mNode->Ready());
        if (!settings) {
            mNode->StartAnalysis();
            EXPECT_TRUE(mNode->Ready().mIsAnalyzing);
            mNode->StopAnalysis();
        }
    }
}

// An analysis that a stop or a restart of the node ends says so, naming what ended it and what brings it back; the
// state keeps showing it, as a stop of the node leaves it. A store taken from an analysis that runs on (the node
// stopped) says so too; in a node that runs, the restart around the edit has stopped the analysis first, and only that
// is said.
TEST_F(AnalyzerPluginCallTest, AnAnalysisEndedByTheNodesStopOrAnEditSaysSo) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    const std::string remedy =
        ": the state still shows it (\"isAnalyzing\" true, \"processedInterval\" standing still), "
        "and a stopped analyzer does not run again: SelectAnalyzer makes a fresh one, then "
        "SetAnalyzerSettings and StartAnalysis run it";
    const std::string edited = "Analysis of " + subject +
                               " stopped by an edit of the node's pipes or API connections, which restarts the node" +
                               remedy;
    const std::string stopped = "Analysis of " + subject + " stopped by the node's stop (the graph's Stop)" + remedy;
    const struct {
        const char* what;
        bool running;
        std::function<void(AnalyzerHarness&)> edit;
        std::string line;
    } cases[] = {
        {"a pipe added", true, [](AnalyzerHarness& node) { node.Harness().AttachOutput("simulation", 1); }, edited},
        {"a store disconnected", true, [](AnalyzerHarness& node) { node.Harness().ClearApi(0); }, edited},
        {"the node stopped", true, [](AnalyzerHarness& node) { node.Harness().Stop(); }, stopped},
        {"a store disconnected in a stopped node", false, [](AnalyzerHarness& node) { node.Harness().ClearApi(0); },
         "The store lent at index 0 to " + subject +
             " was disconnected (DisconnectApi) while its analysis reads it: it reads on from that store; StopAnalysis "
             "ends the analysis, and a new one needs SelectAnalyzer, SetAnalyzerSettings and StartAnalysis"},
        {"a store replaced in a stopped node", false,
         [this](AnalyzerHarness& node) { node.Harness().SetApi(mStore.Api(), 0); },
         "The store lent at index 0 to " + subject +
             " was replaced while its analysis reads it: it reads on from the "
             "store it was given"},
        {"a store removed from a stopped graph", false,
         [](AnalyzerHarness& node) {
             NodeActions::ApiProviderRemoved removed;
             removed.mIndex = 0;
             node.Dispatch(removed);
         },
         "The store lent at index 0 to " + subject +
             " was removed from the graph while its analysis reads it: its data went with it, so reading it fails "
             "from now on"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        mNode->Harness().SetApi(mStore.Api(), 0);
        if (!test.running) {
            mNode->Harness().Stop();
        } else if (!mNode->Harness().Start()) {
            FAIL() << "the node did not start";
        }
        mNode->Select("Calls");
        mNode->StartAnalysis();
        WaitUntil([] { return gLoops.load() == 1; });
        TestSupport::LockedStdoutCapture output;
        test.edit(*mNode);
        EXPECT_EQ(output.LinesStartingWith(test.line).size(), 1u) << output.Text();
        EXPECT_EQ(output.LinesStartingWith("The store lent").size() + output.LinesStartingWith("Analysis of").size(),
                  1u)
            << output.Text();
        EXPECT_TRUE(mNode->Ready().mIsAnalyzing);
        if (test.running) {
            // Asked to stop, not waited for: the loop ends at its next check. Stopped for good: a new start is
            // refused, and says so; a second stop says nothing.
            WaitUntil([] { return gLoops.load() == 0; });
            mNode->Harness().Stop();
            mNode->StartAnalysis();
            EXPECT_FALSE(mNode->Ready().mIsAnalyzing);
            EXPECT_EQ(output.LinesStartingWith("Analysis of").size(), 1u);
        } else {
            mNode->StopAnalysis();
        }
        ASSERT_TRUE(mNode->Harness().Start());
    }
}

// The gate itself: shared calls run side by side, an exclusive one alone and first, and a deadline bounds each wait.
TEST(AnalyzerCallGateTest, AnExclusiveCallWaitsForSharedOnesAtMostUntilItsDeadline) {
    TestSupport::Watchdog watchdog;
    using Clock = AnalyzerCallGate::Clock;
    AnalyzerCallGate gate;
    auto first = gate.EnterShared("BuildSimulationChannels");
    auto second = gate.EnterShared("BuildBubbleText");
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(gate.Running(), "BuildSimulationChannels");
    EXPECT_FALSE(gate.EnterExclusive("ApplyInterfaceValues", Clock::now() + std::chrono::milliseconds(20)));
    EXPECT_FALSE(gate.WaitUntilIdle(Clock::now()));

    // An exclusive call that waits holds back the shared calls that come after it; once in, it runs alone.
    std::atomic<bool> entered{false};
    std::thread exclusive([&] {
        auto call = gate.EnterExclusive("ApplyInterfaceValues", Clock::time_point::max());
        entered = static_cast<bool>(call);
        EXPECT_FALSE(gate.EnterShared("BuildFrameTableText", Clock::now() + std::chrono::milliseconds(20)));
    });
    WaitUntil([&] { return !gate.EnterShared("BuildFrameTableText", Clock::now()); });
    first = AnalyzerCallGate::Call();
    EXPECT_FALSE(entered.load());
    second = AnalyzerCallGate::Call();
    exclusive.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(gate.WaitUntilIdle(Clock::now()));
    EXPECT_EQ(gate.Running(), nullptr);
    EXPECT_TRUE(gate.EnterShared("BuildFrameTableText", Clock::now()));
}

} // namespace

// The plug-in functions of this program, which the tests load as a plug-in library.
const char* GetAnalyzerName() {
    return "Calls";
}

Analyzer* CreateAnalyzer() {
    return new CallAnalyzer;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
    if (gThrowOnDestroy.load()) {
        throw std::runtime_error(kThrown);
    }
}
