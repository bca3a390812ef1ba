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
#include "support/ThreadRunDelays.h"
#include "support/Watchdog.h"
#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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

// The frames the analysis loop adds at its start, ten samples each.
std::atomic<int> gFrames{10};

// How long each call of the text functions takes once it is past its hold, as the shape of a text job: nothing
// (Free); a time of its own, slept (Timed); or a time on the node's clock, which the test hands out a quantum at a time
// (Lockstep), each quantum advancing the clock, so that the calls and the node's passes take turns as the test says.
class TextCallPace {
public:
    enum class Mode { Free, Timed, Lockstep };
    static constexpr std::chrono::milliseconds kQuantum{10};

    void Set(Mode mode, std::chrono::milliseconds each = {}) {
        std::lock_guard lock(mMutex);
        mMode = mode;
        mEach = each;
        mChanged.notify_all();
    }
    void SetClock(TestSupport::ManualClock* clock) {
        std::lock_guard lock(mMutex);
        mClock = clock;
    }
    // The node's time.
    int64_t Now() const {
        std::lock_guard lock(mMutex);
        return mClock != nullptr ? mClock->Now() : 0;
    }

    // In a text function.
    void Take() {
        std::unique_lock lock(mMutex);
        if (mMode == Mode::Timed) {
            const auto each = mEach;
            lock.unlock();
            std::this_thread::sleep_for(each);
            return;
        }
        for (auto taken = std::chrono::milliseconds(0); mMode == Mode::Lockstep && taken < mEach; taken += kQuantum) {
            mWaiting = true;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mPermits > 0 || mMode != Mode::Lockstep; });
            mWaiting = false;
            if (mMode != Mode::Lockstep) {
                break;
            }
            --mPermits;
            // Alarms that fall due run here, as they would on the clock's own thread: they only queue.
            TestSupport::ManualClock* const clock = mClock;
            lock.unlock();
            clock->Advance(std::chrono::nanoseconds(kQuantum).count());
            lock.lock();
            ++mQuanta;
            mChanged.notify_all();
        }
    }

    // Whether a call waits for its next quantum.
    bool Waiting() const {
        std::lock_guard lock(mMutex);
        return mWaiting;
    }
    // Hands the waiting call a quantum, and waits until it has taken it and then waits for the next, or `ended` holds.
    void Permit(const std::function<bool()>& ended) {
        uint64_t quanta = 0;
        {
            std::lock_guard lock(mMutex);
            quanta = mQuanta;
            ++mPermits;
            mChanged.notify_all();
        }
        WaitUntil([&] {
            bool taken = false;
            bool waiting = false;
            {
                std::lock_guard lock(mMutex);
                taken = mQuanta > quanta;
                waiting = mWaiting;
            }
            return taken && (waiting || ended());
        });
    }

private:
    // Guards the members below; a leaf.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Mode mMode = Mode::Free;
    std::chrono::milliseconds mEach{0};
    TestSupport::ManualClock* mClock = nullptr;
    bool mWaiting = false;
    int mPermits = 0;
    uint64_t mQuanta = 0;
};
TextCallPace gPace;

// Every call of the text functions, in the order they began: which function, for which frame, and the "Period" setting
// it saw.
struct TextCall {
    bool mBubble = false;
    U64 mFrame = 0;
    int mPeriod = 0;
    // The node's time when it began, and the steady clock's when it began and returned (none while it runs).
    int64_t mAt = 0;
    std::chrono::steady_clock::time_point mBegan = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> mReturned;
};
class TextCallRecord {
public:
    // A call begun, returned when this is destroyed.
    class Entry {
    public:
        Entry(TextCallRecord& record, const TextCall& call) : mRecord(record), mPlace(record.Add(call)) {}
        ~Entry() { mRecord.Returned(mPlace); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        TextCallRecord& mRecord;
        // The record's clearing and the call's index in it.
        const std::pair<uint64_t, size_t> mPlace;
    };

    void Clear() {
        std::lock_guard lock(mMutex);
        mCalls.clear();
        ++mCleared;
    }
    size_t Count() const {
        std::lock_guard lock(mMutex);
        return mCalls.size();
    }
    std::vector<TextCall> Calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }

private:
    std::pair<uint64_t, size_t> Add(const TextCall& call) {
        std::lock_guard lock(mMutex);
        mCalls.push_back(call);
        return {mCleared, mCalls.size() - 1};
    }
    void Returned(std::pair<uint64_t, size_t> place) {
        std::lock_guard lock(mMutex);
        // A call of a record cleared since is not marked in its successor.
        if (place.first == mCleared) {
            mCalls.at(place.second).mReturned = std::chrono::steady_clock::now();
        }
    }

    // Guards the members below; a leaf.
    mutable std::mutex mMutex;
    std::vector<TextCall> mCalls;
    uint64_t mCleared = 0;
};
TextCallRecord gTextCalls;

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
        const TextCallRecord::Entry recorded(gTextCalls, {true, frameIndex, mSettings.mPeriod, gPace.Now()});
        ++gBubblesRunning;
        WaitWhile(gHoldBubbles);
        gPace.Take();
        Text(frameIndex, true);
        --gBubblesRunning;
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase) override {
        const Journal::Call call(mSerial);
        const TextCallRecord::Entry recorded(gTextCalls, {false, frameIndex, mSettings.mPeriod, gPace.Now()});
        ++gTablesRunning;
        WaitWhile(gHoldTable);
        gPace.Take();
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
        for (S64 frame = 0; frame < gFrames.load(); ++frame) {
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
        gFrames = 10;
        gTextCalls.Clear();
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
        gPace.SetClock(&mNode->Clock());
    }

    void TearDown() override {
        ReleaseAll();
        mNode.reset();
        WaitUntil([] { return gAlive.load() == 0 && gLoops.load() == 0; });
        EXPECT_EQ(gDestroyedUnderACall.load(), 0);
    }

    static void ReleaseAll() {
        gPace.Set(TextCallPace::Mode::Free);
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

    // A render request for the first `frames` frames (ten samples each) of channel 0, at 10 pixels a sample: each a
    // bubble.
    void PushRender(uint64_t id, int frames = 10) {
        auto request = std::make_shared<LegacyAnalyzer::RenderRequestData>();
        request->mId = id;
        // To the last sample of the last of them: the next frame begins a pixel later.
        request->mWidthPx = 100 * static_cast<uint32_t>(frames) - 10;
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

    // The shapes of a text job: the calls it makes, and how long each takes.
    enum class Shape { Stuck, OneLongCall, ManyShortCalls, LongRow, FewFastCalls };
    struct ShapeCase {
        Shape mShape;
        const char* mName;
        // The frames of the analysis: a rows job makes five calls a frame, a render of them all one a frame.
        int mFrames;
        std::chrono::milliseconds mEach;
        // Whether its first call is held until the test releases it (for good, or as a call of 3 s).
        bool Held() const { return mShape == Shape::Stuck || mShape == Shape::OneLongCall; }
    };
    static constexpr ShapeCase kShapes[] = {
        {Shape::Stuck, "one call that never returns", 10, std::chrono::milliseconds(0)},
        {Shape::OneLongCall, "one call of 3 s", 10, std::chrono::milliseconds(0)},
        {Shape::ManyShortCalls, "calls of 20 ms, well over a second in all", 100, std::chrono::milliseconds(20)},
        {Shape::LongRow, "calls of 300 ms, five of a row over a second", 10, std::chrono::milliseconds(300)},
        {Shape::FewFastCalls, "a few fast calls", 10, std::chrono::milliseconds(0)},
    };
    enum class JobKind { Rows, Render };
    struct JobCase {
        JobKind mKind;
        const char* mName;
        const char* mFunction;
    };
    static constexpr JobCase kJobs[] = {
        {JobKind::Rows, "a record of frame rows", "BuildFrameTableText"},
        {JobKind::Render, "a render", "BuildBubbleText"},
    };

    // Starts a text job of `job`'s kind in `shape`, its calls paced by `mode` (a held call is held whatever the mode),
    // and returns once its first call has begun. A render's request is 1, for every frame.
    void StartTextJob(const JobCase& job, const ShapeCase& shape, TextCallPace::Mode mode) {
        gFrames = shape.mFrames;
        gPace.Set(shape.mEach.count() > 0 ? mode : TextCallPace::Mode::Free, shape.mEach);
        if (shape.Held()) {
            (job.mKind == JobKind::Rows ? gHoldTable : gHoldBubbles) = true;
        }
        Analyse();
        gTextCalls.Clear();
        if (job.mKind == JobKind::Rows) {
            mNode->Clock().Advance(kPeriod);
        } else {
            PushRender(1, shape.mFrames);
        }
        mNode->Harness().RunUntilIdle();
        WaitUntil([] { return gTextCalls.Count() > 0; });
    }

    // Runs `cell` for each shape of each kind of text job, in a fresh node whose job of that kind and shape, paced by
    // `mode`, has begun its first call, with what the node says from then on.
    void ForEachTextJob(
        TextCallPace::Mode mode,
        const std::function<void(const JobCase&, const ShapeCase&, TestSupport::LockedStdoutCapture&)>& cell) {
        for (const auto& job : kJobs) {
            for (const auto& shape : kShapes) {
                SCOPED_TRACE(std::string(shape.mName) + ", in " + job.mName);
                mWatchdog.Progress();
                MakeFreshNode();
                TestSupport::LockedStdoutCapture output;
                StartTextJob(job, shape, mode);
                cell(job, shape, output);
            }
        }
    }

    // Whether a held text call runs (not yet released).
    static bool AHeldCallRuns() {
        return (gHoldTable.load() && gTablesRunning.load() > 0) || (gHoldBubbles.load() && gBubblesRunning.load() > 0);
    }

    // Runs the node's passes while the text job takes its time on the node's clock, until `done` holds: a held call
    // runs a quantum at a time (the test advances the clock), a paced call takes a quantum at a time, and the node's
    // passes run between them.
    void DriveUntil(const std::function<bool()>& done) {
        for (;;) {
            mWatchdog.Progress();
            mNode->Harness().RunUntilIdle();
            if (done()) {
                return;
            }
            if (gPace.Waiting()) {
                gPace.Permit([this] { return !mNode->Kernel().IsTextJobRunning(); });
            } else if (AHeldCallRuns()) {
                mNode->Clock().Advance(std::chrono::nanoseconds(TextCallPace::kQuantum).count());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // The answers sent on "results" while it lives, with the node's time at their sending and the text calls begun by
    // then.
    class AnswerLog {
    public:
        struct Answer {
            uint64_t mId = 0;
            int64_t mAt = 0;
            size_t mBubbles = 0;
            size_t mTexts = 0;
            size_t mCallsBegun = 0;
        };

        explicit AnswerLog(AnalyzerHarness& node)
            : mRegistration(node.Harness().ReceiveOutput(
                  "results", 0, [this, &node](std::shared_ptr<const Tervan::Graph::Data> record) {
                      const auto answer = std::dynamic_pointer_cast<const LegacyAnalyzer::RenderResultData>(record);
                      std::lock_guard lock(mMutex);
                      mAnswers.push_back({answer->mId, node.Clock().Now(), BubblesOf({answer}), TextsOf({answer}),
                                          gTextCalls.Count()});
                  })) {}

        bool Has(uint64_t id) const {
            std::lock_guard lock(mMutex);
            return std::any_of(mAnswers.begin(), mAnswers.end(),
                               [id](const Answer& answer) { return answer.mId == id; });
        }
        std::vector<Answer> All() const {
            std::lock_guard lock(mMutex);
            return mAnswers;
        }
        Answer Of(uint64_t id) const {
            std::lock_guard lock(mMutex);
            const auto found =
                std::find_if(mAnswers.begin(), mAnswers.end(), [id](const Answer& answer) { return answer.mId == id; });
            return found != mAnswers.end() ? *found : Answer();
        }
        std::vector<uint64_t> Ids() const {
            std::lock_guard lock(mMutex);
            std::vector<uint64_t> ids;
            for (const Answer& answer : mAnswers) {
                ids.push_back(answer.mId);
            }
            return ids;
        }

    private:
        // Guards mAnswers; a leaf.
        mutable std::mutex mMutex;
        std::vector<Answer> mAnswers;
        Tervan::Graph::CallbackRegistration mRegistration;
    };

    // Whether a text call began before `time` and returned only after it (or has not).
    static bool ACallRanPast(std::chrono::steady_clock::time_point time) {
        const std::vector<TextCall> calls = gTextCalls.Calls();
        return std::any_of(calls.begin(), calls.end(), [time](const TextCall& call) {
            return call.mBegan < time && (!call.mReturned || *call.mReturned > time);
        });
    }

    // The longest a single text call took, and the longest a row (a frame's five table calls in a row) or a bubble took
    // from its first call's beginning to its last's return, those that have not returned counted to now.
    static std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration> LongestCallAndEntry() {
        const auto now = std::chrono::steady_clock::now();
        const std::vector<TextCall> calls = gTextCalls.Calls();
        std::chrono::steady_clock::duration call{};
        std::chrono::steady_clock::duration entry{};
        for (size_t first = 0; first < calls.size();) {
            size_t last = first;
            while (!calls[first].mBubble && last + 1 < calls.size() && !calls[last + 1].mBubble &&
                   calls[last + 1].mFrame == calls[first].mFrame && last + 1 - first < 5) {
                ++last;
            }
            for (size_t index = first; index <= last; ++index) {
                call = std::max(call, calls[index].mReturned.value_or(now) - calls[index].mBegan);
            }
            entry = std::max(entry, calls[last].mReturned.value_or(now) - calls[first].mBegan);
            first = last + 1;
        }
        return {call, entry};
    }

    // The text calls begun from `from` on (an index into the record), of the rows (or of the bubbles, with `bubbles`).
    static std::vector<TextCall> CallsFrom(size_t from, bool bubbles) {
        std::vector<TextCall> calls;
        const std::vector<TextCall> all = gTextCalls.Calls();
        for (size_t index = from; index < all.size(); ++index) {
            if (all[index].mBubble == bubbles) {
                calls.push_back(all[index]);
            }
        }
        return calls;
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

    // The time from `begun` to now, less the time this process's threads waited for a core meanwhile: what a busy
    // machine adds is not the node's doing.
    std::chrono::steady_clock::duration TakenSince(std::chrono::steady_clock::time_point begun) const {
        const auto now = std::chrono::steady_clock::now();
        return now - begun - mRunDelays.Between(begun, now);
    }

    TestSupport::ThreadRunDelays mRunDelays{::getpid()};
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

// A render waits for the text thread at most a second of the node's clock, and not at all for a call that has run that
// long, whatever the shape of the job that holds the thread; its line names a text function as not returned only then,
// and otherwise says how far the calls got. A render answered so ends its own job at its next call, which holds up
// neither the rows nor a later render, which asks for its texts anew.
TEST_F(AnalyzerPluginCallTest, ARenderWaitsForTheTextThreadAtMostASecondWhateverTheJobsShape) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    constexpr int64_t kSecond = 1'000'000'000;
    const int64_t quantum = std::chrono::nanoseconds(TextCallPace::kQuantum).count();
    ForEachTextJob(TextCallPace::Mode::Lockstep, [&](const JobCase& job, const ShapeCase& shape,
                                                     TestSupport::LockedStdoutCapture& output) {
        const AnswerLog answers(*mNode);
        const bool render = job.mKind == JobKind::Render;
        const int64_t pushed = mNode->Clock().Now();
        PushRender(2);
        DriveUntil([&] { return answers.Has(2); });

        // In order, each within a second of its request (the job's render was asked for at the same time).
        EXPECT_EQ(answers.Ids(), render ? std::vector<uint64_t>({1, 2}) : std::vector<uint64_t>({2}));
        for (const auto& answer : answers.All()) {
            EXPECT_LE(answer.mAt - pushed, kSecond + quantum) << "request " << answer.mId;
        }
        const bool fast = shape.mShape == Shape::FewFastCalls;
        EXPECT_EQ(answers.Of(2).mBubbles, 10u);
        EXPECT_EQ(answers.Of(2).mTexts, fast ? 10u : 0u);
        if (render) {
            EXPECT_EQ(answers.Of(1).mBubbles, static_cast<size_t>(shape.mFrames));
            EXPECT_EQ(answers.Of(1).mTexts, fast ? static_cast<size_t>(shape.mFrames) : 0u);
        }

        // One line, for the first request answered without its texts: a function is named as not returned only
        // where its call has run the second; otherwise it says how far the calls got.
        const auto lines = output.LinesStartingWith("Render request");
        const std::string first = "Render request " + std::string(render ? "1" : "2") + " to " + subject;
        std::string expected;
        if (shape.Held()) {
            expected = first + " answered without its bubbles' texts: " + job.mFunction +
                       " has not returned for 1 s; renders are answered so until it returns, and this is said once "
                       "for this analyzer";
        } else if (!fast) {
            const std::string made = shape.mShape == Shape::ManyShortCalls ? "50" : "3";
            expected = first + " answered with none of its bubbles' texts: " +
                       (render ? "its BuildBubbleText calls for " + std::to_string(shape.mFrames) +
                                     " bubbles had not all returned within 1 s (" + made + " made)"
                               : "it waited 1 s for the text thread, whose BuildFrameTableText calls for a record "
                                 "of frame rows had not all returned (" +
                                     made + " made)") +
                       "; a render is answered so once it has waited a second, and this is said once for this "
                       "analyzer";
        }
        if (expected.empty()) {
            EXPECT_TRUE(lines.empty()) << output.Text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_EQ(lines[0].substr(0, lines[0].find(" [ ")), expected);
        }
        if (fast) {
            return;
        }

        if (!render) {
            // The rows go on: the job was not the render's.
            if (shape.mShape != Shape::Stuck) {
                const size_t begun = gTextCalls.Count();
                gHoldTable = false;
                DriveUntil([begun] { return gTextCalls.Count() > begun; });
            }
            return;
        }
        // A later render: a call that has not returned for a second holds it up no more than the first; once
        // that call has returned (at 3 s), or while the job answered ends at its next call, it waits for that call
        // only, and has its texts where they take less than a second.
        const AnswerLog::Answer answered = answers.Of(1);
        if (shape.mShape == Shape::Stuck) {
            const int64_t pushedLater = mNode->Clock().Now();
            PushRender(3);
            DriveUntil([&] { return answers.Has(3); });
            EXPECT_EQ(answers.Of(3).mAt, pushedLater);
            EXPECT_EQ(answers.Of(3).mTexts, 0u);
            EXPECT_EQ(output.LinesStartingWith("Render request").size(), 1u) << output.Text();
            return;
        }
        if (shape.mShape == Shape::OneLongCall) {
            mNode->Clock().Advance(2 * kSecond);
            gHoldBubbles = false;
            WaitUntil([this] { return !mNode->Kernel().IsTextJobRunning(); });
        }
        PushRender(3);
        DriveUntil([&] { return answers.Has(3); });
        // No call of the job answered began after its answer: only the one in flight returned.
        const auto after = CallsFrom(answered.mCallsBegun, true);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front().mFrame, 0u) << "a call of request 1's job began after its answer";
        EXPECT_EQ(answers.Of(3).mTexts, shape.mShape == Shape::LongRow ? 0u : 10u);
        // Then the rows, which waited for no more than render 3 and the call in flight at its answer.
        const size_t begun = gTextCalls.Count();
        DriveUntil([begun] { return !CallsFrom(begun, false).empty(); });
        EXPECT_LE(CallsFrom(begun, false).front().mAt - answers.Of(3).mAt,
                  std::chrono::nanoseconds(shape.mEach).count() + quantum);
    });
}

// A settings change waits for the text job's row or bubble in flight, not for the job: it comes in between two rows,
// or two bubbles, within a second however long the job, and the job goes on with the new settings, each row's five
// texts made under one. It is refused only where a row or a bubble takes over a second, and its line names a call
// only where that call has run the second.
TEST_F(AnalyzerPluginCallTest, ASettingsChangeWaitsForOneRowOrBubbleOfATextJobWhateverItsShape) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    const std::string refused = "SetAnalyzerSettings refused: " + subject + " ";
    const std::string leftAlone = ", so its settings are left as they were";
    ForEachTextJob(TextCallPace::Mode::Timed, [&](const JobCase& job, const ShapeCase& shape,
                                                  TestSupport::LockedStdoutCapture& output) {
        // The loop stopped first: the change waits for the text job only.
        mNode->StopAnalysis();
        const size_t before = gTextCalls.Count();
        const auto begun = std::chrono::steady_clock::now();
        mNode->SetSettings({IntegerValue{20}});
        const auto taken = TakenSince(begun);
        const auto [longestCall, longestEntry] = LongestCallAndEntry();
        // The rest of the job takes no time.
        ReleaseAll();
        EXPECT_LT(taken, 2 * TeardownDeadlineProvider::kGrace) << std::chrono::duration<double>(taken).count();

        const auto lines = output.LinesStartingWith("SetAnalyzerSettings");
        const bool rowOverASecond = shape.mShape == Shape::LongRow && job.mKind == JobKind::Rows;
        // On a machine so busy that a call of a few milliseconds, or a bubble or a row of them, takes the second, the
        // change is refused, and a call is named only where one took it.
        const bool tookTheSecond = longestEntry >= TeardownDeadlineProvider::kGrace;
        const bool aCallTookIt = longestCall >= TeardownDeadlineProvider::kGrace;
        if (!shape.Held() && IsNotReady() && tookTheSecond && (!rowOverASecond || aCallTookIt)) {
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_EQ(lines[0].find(refused + "did not return from " + job.mFunction) == 0, aCallTookIt) << lines[0];
        } else if (shape.Held()) {
            EXPECT_TRUE(IsNotReady());
            EXPECT_EQ(FailedString(), "Cannot set settings while the analyzer has not returned from a call");
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            EXPECT_EQ(lines[0].substr(0, lines[0].find(" [ ")),
                      refused + "did not return from " + job.mFunction + " within 1 s" + leftAlone);
        } else if (rowOverASecond) {
            // The row whose calls began before it has not ended within the second, though none of its calls
            // takes that long.
            EXPECT_TRUE(IsNotReady());
            ASSERT_EQ(lines.size(), 1u) << output.Text();
            const std::string row = refused + "did not end a frame row's 5 BuildFrameTableText calls within 1 s (";
            EXPECT_EQ(lines[0].substr(0, row.size()), row) << lines[0];
            EXPECT_NE(lines[0].find(" made, none running that long)" + leftAlone), std::string::npos) << lines[0];
        } else {
            EXPECT_NO_THROW(mNode->Ready());
            EXPECT_TRUE(lines.empty()) << output.Text();
        }

        // The job goes on, each row's texts made under one setting, the settings taken showing from the row or
        // bubble after the change on.
        WaitUntil([this] { return !mNode->Kernel().IsTextJobRunning(); });
        const std::vector<TextCall> calls = gTextCalls.Calls();
        if (shape.mShape != Shape::FewFastCalls) {
            EXPECT_EQ(calls.back().mPeriod, IsNotReady() ? 10 : 20);
        }
        for (size_t index = 0; index + 1 < calls.size(); ++index) {
            const bool sameRow = !calls[index].mBubble && calls[index + 1].mFrame == calls[index].mFrame;
            if (sameRow) {
                EXPECT_EQ(calls[index].mPeriod, calls[index + 1].mPeriod) << "frame " << calls[index].mFrame;
            }
            EXPECT_LE(calls[index].mPeriod, calls[index + 1].mPeriod);
        }
        if (shape.mShape != Shape::FewFastCalls) {
            EXPECT_GT(calls.size(), before);
        }
    });
}

// The requests that only stop the analysis, or refuse to start it again, wait for no text call, whatever the job.
TEST_F(AnalyzerPluginCallTest, StoppingAndStartingTheAnalysisWaitForNoTextJob) {
    ForEachTextJob(
        TextCallPace::Mode::Timed, [this](const JobCase&, const ShapeCase&, TestSupport::LockedStdoutCapture& output) {
            const auto begun = std::chrono::steady_clock::now();
            mNode->StopAnalysis();
            mNode->StartAnalysis();
            const auto taken = TakenSince(begun);
            // A wait for the held call would take the grace at least.
            EXPECT_LT(taken, TeardownDeadlineProvider::kGrace) << std::chrono::duration<double>(taken).count();
            EXPECT_FALSE(mNode->Ready().mIsAnalyzing);
            EXPECT_EQ(output.LinesStartingWith("StartAnalysis refused").size(), 1u) << output.Text();
            EXPECT_TRUE(output.LinesStartingWith("Letting go").empty()) << output.Text();
            EXPECT_TRUE(output.LinesStartingWith("Render request").empty()) << output.Text();
        });
}

// Every path that lets go of the analyzer, whatever the text job: answered within about a second, with a line only
// for a call that did not return within it (which ran the whole second, no call beginning after the let-go), and at
// most the call in flight returning after it. Also while a render answered without its texts still ends its job.
TEST_F(AnalyzerPluginCallTest, EveryLetGoEndsATextJobAtItsNextCallWhateverItsShape) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    struct State {
        const char* mName;
        bool mAnsweredEarly;
    };
    const State states[] = {{"running", false}, {"its render answered without texts, ending", true}};
    for (const auto& state : states) {
        for (const auto& job : kJobs) {
            if (state.mAnsweredEarly && job.mKind == JobKind::Rows) {
                continue;
            }
            for (const auto& shape : kShapes) {
                // Only a call that does not return at once is still in flight once the render is answered.
                if (state.mAnsweredEarly && (shape.mShape == Shape::FewFastCalls || shape.mShape == Shape::LongRow)) {
                    continue;
                }
                for (const auto& path : kLetGoPaths) {
                    SCOPED_TRACE(std::string(path.mName) + ", " + shape.mName + ", in " + job.mName + ", " +
                                 state.mName);
                    MakeFreshNode();
                    const Journal& journal = Journal::At(Journal::LastSerial());
                    std::optional<AnswerLog> answers;
                    answers.emplace(*mNode);
                    if (state.mAnsweredEarly) {
                        // Answered at its second on the node's clock; its job then ends at its next call, which the
                        // let-go comes before.
                        StartTextJob(job, shape, TextCallPace::Mode::Lockstep);
                        DriveUntil([&] { return answers->Has(1); });
                        gPace.Set(TextCallPace::Mode::Timed, shape.mEach);
                    } else {
                        StartTextJob(job, shape, TextCallPace::Mode::Timed);
                    }
                    answers.reset();
                    TestSupport::LockedStdoutCapture output;
                    const auto begun = std::chrono::steady_clock::now();
                    LetGoBy(path.mPath);
                    // (A call may begin between the start of the wait and the let-go's stop request, as one in flight.)
                    const size_t callsAtLetGo = gTextCalls.Count();
                    const auto taken = TakenSince(begun);
                    EXPECT_LT(taken, 2 * TeardownDeadlineProvider::kGrace)
                        << std::chrono::duration<double>(taken).count();

                    const auto lines = output.LinesStartingWith("Letting go");
                    ReleaseAll();
                    WaitUntil([&journal] { return journal.IsDestroyed(); });
                    EXPECT_EQ(gTextCalls.Count(), callsAtLetGo);
                    // A call is named only where it ran past the let-go's second: a held one, or, on a machine so busy
                    // that a call of a few hundred milliseconds takes that long, that one; the analyzer is then left to
                    // it.
                    if (shape.Held()) {
                        EXPECT_EQ(lines.size(), 1u) << output.Text();
                    } else if (!ACallRanPast(begun + TeardownDeadlineProvider::kGrace)) {
                        EXPECT_TRUE(lines.empty()) << output.Text();
                    }
                    for (const auto& line : lines) {
                        EXPECT_EQ(line.substr(0, line.find(" [ ")),
                                  "Letting go of " + subject + " for " + path.mRequest + ": it did not return from " +
                                      job.mFunction +
                                      " within 1 s, and is left to that call, whose thread destroys it once the call "
                                      "returns");
                    }
                    EXPECT_EQ(journal.DestroyThread() == gTestThread, lines.empty());
                    if (state.mAnsweredEarly && mNode != nullptr) {
                        // The render answered is not answered again.
                        mNode->Settle();
                        EXPECT_TRUE(Answers().empty());
                    }
                }
            }
        }
    }
}

// The let-go's and the stops' rules that hold once: every call thread is asked to stop before any is waited for; a
// thread whose wait ran out is not waited for again, nor said again; a step asked for by a simulation that has ended
// is not pushed into the one after it.
TEST_F(AnalyzerPluginCallTest, TheLetGoAndTheStopsAskAndWaitOnce) {
    const std::string subject = "analyzer \"Calls\"" + std::string(kPlace);
    const auto secondsOf = [](std::chrono::steady_clock::duration taken) {
        return std::to_string(std::chrono::duration<double>(taken).count()) + " s";
    };
    const struct {
        const char* mName;
        std::function<void()> mRun;
    } rows[] = {
        {"every thread is asked to stop before any is waited for",
         [&] {
             // The generator is waited for first, stuck; the rows job makes calls of 20 ms meanwhile, unless asked to
             // stop first, as it is.
             StartSimulation();
             HoldAStep();
             gFrames = 100;
             gPace.Set(TextCallPace::Mode::Timed, std::chrono::milliseconds(20));
             Analyse();
             mNode->Clock().Advance(kPeriod);
             mNode->Harness().RunUntilIdle();
             WaitUntil([] { return gTextCalls.Count() > 0; });
             TestSupport::LockedStdoutCapture output;
             const auto begun = std::chrono::steady_clock::now();
             mNode->Select("Calls");
             const auto ended = std::chrono::steady_clock::now();
             const auto lastCall = gTextCalls.Calls().back().mBegan;
             // Asked at once, the rows job began its last call as the let-go began; asked after the generator's
             // wait, it would have gone on through that second.
             EXPECT_LT(lastCall - begun, (ended - begun) / 2)
                 << "the last call " << secondsOf(lastCall - begun) << " into a let-go of " << secondsOf(ended - begun);
             EXPECT_EQ(output.LinesStartingWith("Letting go").size(), 1u) << output.Text();
         }},
        {"a thread whose wait ran out is not waited for again",
         [&] {
             HoldTheLoop();
             mNode->SetSettings({IntegerValue{20}});
             EXPECT_EQ(FailedString(), "Cannot set settings while the analysis has not stopped");
             for (const char* request : {"SetAnalyzerSettings", "SelectAnalyzer"}) {
                 const auto begun = std::chrono::steady_clock::now();
                 if (std::string(request) == "SelectAnalyzer") {
                     mNode->Select("Calls");
                 } else {
                     mNode->SetSettings({IntegerValue{20}});
                 }
                 const auto taken = std::chrono::steady_clock::now() - begun;
                 EXPECT_LT(taken, TeardownDeadlineProvider::kGrace) << request << " took " << secondsOf(taken);
             }
         }},
        {"a loop left running is said once",
         [&] {
             TestSupport::LockedStdoutCapture output;
             HoldTheLoop();
             for (int change = 0; change < 3; ++change) {
                 mNode->SetSettings({IntegerValue{20}});
             }
             EXPECT_EQ(output
                           .LinesStartingWith("Analysis of " + subject +
                                              " did not stop within 1 s: it is left running until it returns")
                           .size(),
                       1u)
                 << output.Text();
         }},
        {"a step of an ended simulation is not pushed into the next",
         [&] {
             StartSimulation();
             HoldAStep();
             mNode->Dispatch(LegacyAnalyzerActions::StopSimulation());
             StartSimulation();
             gHoldGenerator = false;
             // The step made is taken by a pass; the new simulation's first is not due yet.
             WaitUntil([this] {
                 mNode->Harness().RunUntilIdle();
                 return !mNode->Kernel().IsSimulationStepRunning();
             });
             EXPECT_TRUE(mNode->Harness().TakeOutput("simulation", 0).empty());
             RunAStep();
             EXPECT_EQ(mNode->Harness().TakeOutput("simulation", 0).size(), 1u);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mName);
        mWatchdog.Progress();
        MakeFreshNode();
        row.mRun();
    }
}

// Renders, settings changes, stops and starts, selections and the passing of time, in random order, over text jobs of
// calls that take time: every render is answered once, in order, within a second of the node's clock of its request,
// with its bubbles' own texts or none; every frame's row leaves once, in order, its five texts made under one setting;
// and every settings change is taken, the rows and bubbles after it showing it.
TEST_F(AnalyzerPluginCallTest, RandomRequestsOverTextJobsKeepTheirOrderBoundAndSettings) {
    constexpr int64_t kSecond = 1'000'000'000;
    const int64_t quantum = std::chrono::nanoseconds(TextCallPace::kQuantum).count();
    const std::chrono::milliseconds kCallTimes[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(20)};
    size_t answered = 0;
    size_t withoutTexts = 0;
    size_t settings = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        MakeFreshNode();
        const auto each = kCallTimes[seed % std::size(kCallTimes)];
        gFrames = 30;
        gPace.Set(TextCallPace::Mode::Lockstep, each);

        // The requests pushed, by id, and when; the answers, as the node sends them.
        std::map<uint64_t, int64_t> pushed;
        const AnswerLog answers(*mNode);
        // The rows sent, by the analyzer they came from (a selection begins a new one).
        std::vector<std::vector<std::string>> rows(1);
        const auto receivingRows =
            mNode->Harness().ReceiveOutput("frames", 0, [&rows](std::shared_ptr<const Tervan::Graph::Data> record) {
                for (const auto& row : dynamic_cast<const JsonData&>(*record).mDocument.GetArray()) {
                    const std::string id = row["id"].GetString();
                    for (const char* column :
                         {"value.Ascii", "value.AsciiHex", "value.Binary", "value.Decimal", "value.Hexadecimal"}) {
                        // One setting for the row's five texts.
                        EXPECT_EQ(std::string(row[column].GetString()), std::string(row["value.Ascii"].GetString()));
                    }
                    rows.back().push_back(std::string(row["value.Ascii"].GetString()));
                    EXPECT_EQ(rows.back().back().substr(0, id.size() + 1), id + "/");
                }
            });
        int period = 10;
        uint64_t nextId = 1;
        // Where each selection began in the record of text calls.
        std::vector<size_t> selections;
        // Handlers that wait for the text thread's calls: those take no time meanwhile (the tables show what a call's
        // time does to them).
        const auto inRealTime = [&](const std::function<void()>& request) {
            gPace.Set(TextCallPace::Mode::Free);
            request();
            gPace.Set(TextCallPace::Mode::Lockstep, each);
        };
        Analyse();
        for (int step = 0; step < 400; ++step) {
            mWatchdog.Progress();
            const int event = static_cast<int>(random() % 100);
            if (event < 14) {
                pushed[nextId] = mNode->Clock().Now();
                PushRender(nextId++, random() % 2 == 0 ? 5 : gFrames.load());
            } else if (event < 18) {
                inRealTime([&] { mNode->SetSettings({IntegerValue{++period}}); });
                EXPECT_NO_THROW(mNode->Ready());
                ++settings;
            } else if (event < 20) {
                inRealTime([&] { mNode->StopAnalysis(); });
            } else if (event < 21) {
                inRealTime([&] { mNode->Select("Calls"); });
                selections.push_back(gTextCalls.Count());
                rows.emplace_back();
                period = 10;
                Analyse();
            } else {
                // Time passes: a call in flight takes it a quantum at a time; without one, the clock moves on.
                WaitUntil([this] { return gPace.Waiting() || !mNode->Kernel().IsTextJobRunning(); });
                if (gPace.Waiting()) {
                    gPace.Permit([this] { return !mNode->Kernel().IsTextJobRunning(); });
                } else {
                    mNode->Clock().Advance(quantum);
                }
            }
            mNode->Harness().RunUntilIdle();
            // Every request that has waited a second is answered by now.
            const int64_t now = mNode->Clock().Now();
            for (const auto& [id, at] : pushed) {
                if (now - at >= kSecond && !answers.Has(id)) {
                    ADD_FAILURE() << "request " << id << " not answered " << now - at << " ns after it came";
                    return;
                }
            }
        }
        ReleaseAll();
        mNode->Settle();

        // Each once, in order, within a second (and a quantum) of its request, with its own frames' texts or none.
        std::vector<uint64_t> ids;
        for (const auto& [id, at] : pushed) {
            ids.push_back(id);
        }
        EXPECT_EQ(answers.Ids(), ids);
        for (const auto& answer : answers.All()) {
            EXPECT_LE(answer.mAt - pushed[answer.mId], kSecond + quantum) << "request " << answer.mId;
            EXPECT_TRUE(answer.mTexts == 0 || answer.mTexts == answer.mBubbles) << "request " << answer.mId;
            withoutTexts += answer.mTexts == 0 ? 1 : 0;
        }
        answered += answers.All().size();
        // Each analyzer's rows: every frame's once, in order; its settings only rising.
        for (const auto& analyzerRows : rows) {
            int last = 0;
            for (size_t index = 0; index < analyzerRows.size(); ++index) {
                const std::string& text = analyzerRows[index];
                EXPECT_EQ(text.substr(0, text.find('/')), std::to_string(index));
                const int seen = std::stoi(text.substr(text.find('/') + 1));
                EXPECT_GE(seen, last) << text;
                last = seen;
            }
        }
        // The calls of each row saw one setting, and the settings only rose between rows.
        const std::vector<TextCall> calls = gTextCalls.Calls();
        for (size_t index = 0; index + 1 < calls.size(); ++index) {
            const bool acrossASelection =
                std::find(selections.begin(), selections.end(), index + 1) != selections.end();
            if (!acrossASelection && !calls[index].mBubble && !calls[index + 1].mBubble &&
                calls[index].mFrame == calls[index + 1].mFrame) {
                EXPECT_EQ(calls[index].mPeriod, calls[index + 1].mPeriod) << "frame " << calls[index].mFrame;
            }
        }
    }
    std::cout << answered << " renders answered, " << withoutTexts << " of them without texts; " << settings
              << " settings changes taken\n";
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
        EXPECT_FALSE(gate.EnterShared("BuildFrameTableText", 1, Clock::now() + std::chrono::milliseconds(20)));
    });
    WaitUntil([&] { return !gate.EnterShared("BuildFrameTableText", 1, Clock::now()); });
    first = AnalyzerCallGate::Call();
    EXPECT_FALSE(entered.load());
    second = AnalyzerCallGate::Call();
    exclusive.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(gate.WaitUntilIdle(Clock::now()));
    EXPECT_EQ(gate.Running(), nullptr);
    EXPECT_TRUE(gate.EnterShared("BuildFrameTableText", 1, Clock::now()));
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
