// Analyses over stored channels on the worker, the frame poll and its alarm, progress in the state, simulation steps,
// and the misbehaving plug-ins: each contained.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/AnalyzerNodeApi.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/records/JsonData.h"
#include "sample_data/DigitalData.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace AnalyzerNodeTestSupport;
using namespace Tervan::Graph;
using Tervan::GraphTime;
using Tervan::TimeRange;
namespace Levels = Tervan::Digital::BitState_impl;

// The well-behaved analyzer reading channel `input`, a frame per two transitions, ending at the end of the data.
class AnalyzerRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mNode.Load(PluginFile("EdgeCounter"));
        mNode.Select("Edge Counter");
    }

    void UseInput(uint64_t input, bool follow = false) {
        mNode.SetSettings(
            {ChannelValue{input}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{follow}});
        ASSERT_NO_THROW(mNode.Ready());
    }

    // A fresh analyzer on channel 0 following new data (its loop runs until it is stopped), started: its four frames
    // of the ten edges are in once this returns.
    void StartFreshFollowing() {
        mNode.Select("Edge Counter");
        UseInput(0, true);
        mNode.StartAnalysis();
        WaitUntil([this] { return Frames() == 4; });
    }

    uint64_t Frames() {
        const auto api = mNode.Kernel().GetApi();
        return dynamic_cast<const AnalyzerNodeApi&>(*api).GetNumFrames();
    }

    uint64_t FirstFrame() {
        const auto api = mNode.Kernel().GetApi();
        return dynamic_cast<const AnalyzerNodeApi&>(*api).GetFirstFrame();
    }

    TestSupport::Watchdog mWatchdog;
    AnalyzerHarness mNode;
};

// Transitions every 5 samples from sample 5 to 50: ten edges, so four frames of two transitions each.
void FillTenEdges(TestStore& store) {
    store.Append(std::vector<uint64_t>(11, 5), Levels::Low);
}

TEST(AnalyzerRunsWithoutAnalyzerTest, StartAnalysisDoesNothingButSayWhy) {
    AnalyzerHarness node;
    ASSERT_TRUE(node.Harness().Start());
    const std::string before = node.Harness().GetStateJson();
    TestSupport::LockedStdoutCapture output;
    node.StartAnalysis();
    EXPECT_EQ(output.LinesStartingWith("StartAnalysis: no analyzer is selected [").size(), 1u);
    node.StopAnalysis();
    EXPECT_EQ(node.Harness().GetStateJson(), before);
    EXPECT_FALSE(node.Harness().ShouldProcess());
    EXPECT_EQ(node.Clock().GetPendingAlarmCount(), 0u);
}

// Refused before any of it runs: no Init, no SetupResults (no results handed over), no worker (no loop reading the
// input the plug-in kept from its earlier settings, no polls); the state stays as it was.
TEST_F(AnalyzerRunsTest, AStartRefusedForAnAnalyzerThatIsNotReadyRunsNoPluginCode) {
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    ASSERT_TRUE(mNode.Harness().Start());
    mNode.SetSettings({ChannelValue{}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{false}});
    const std::string refused = mNode.Harness().GetStateJson();
    ASSERT_NE(refused.find("Please select an input channel"), std::string::npos);
    try {
        mNode.StartAnalysis();
        ADD_FAILURE() << "an analyzer that is not ready started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unexpected index");
    }
    EXPECT_EQ(mNode.Harness().GetStateJson(), refused);
    EXPECT_EQ(mNode.Harness().GetMemoryTotal(), 0);
    EXPECT_EQ(mNode.Clock().GetPendingAlarmCount(), 0u);
    mNode.Clock().Advance(kPeriod);
    EXPECT_FALSE(mNode.Harness().ShouldProcess());
    EXPECT_EQ(Frames(), 0u);

    // With its settings taken, it starts as any analyzer does.
    UseInput(0);
    mNode.StartAnalysis();
    EXPECT_TRUE(mNode.Ready().mIsAnalyzing);
    WaitUntil([this] { return Frames() == 4; });
    mNode.StopAnalysis();
}

// A start (of an analysis or a simulation) refused because the analyzer's settings were refused gets no reply, only
// the action's failure: a line before it names the analyzer, session and node and gives the reason the state shows,
// the plug-in's text where it gave one.
TEST_F(AnalyzerRunsTest, AStartRefusedForRefusedSettingsSaysWhoseAndWhy) {
    ASSERT_TRUE(mNode.Harness().Start());
    const struct {
        const char* file;
        const char* name;
        std::vector<AnalyzerSettingValue> values;
        const char* reason;
    } cases[] = {
        {"EdgeCounter",
         "Edge Counter",
         {ChannelValue{}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{false}},
         "Please select an input channel"},
        {"EdgeCounter", "Edge Counter", {ChannelValue{0}}, "Incorrect number of settings"},
        {"RejectingSettings", "Rejecting Settings", {BoolValue{true}}, "Rejected as configured"},
        {"RejectingSettings", "Rejecting Settings", {BoolValue{false}}, "The analyzer refused these settings"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.reason);
        mNode.Load(PluginFile(test.file));
        mNode.Select(test.name);
        mNode.SetSettings(test.values);
        for (const std::string start : {"StartAnalysis", "StartSimulation"}) {
            TestSupport::LockedStdoutCapture output;
            try {
                if (start == "StartAnalysis") {
                    mNode.StartAnalysis();
                } else {
                    LegacyAnalyzerActions::StartSimulation simulation;
                    simulation.mSamplingConfiguration.mSampleRate = 1000.0;
                    mNode.Dispatch(simulation);
                }
                ADD_FAILURE() << "an analyzer whose settings were refused started: " << start;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unexpected index");
            }
            EXPECT_EQ(output
                          .LinesStartingWith(start + " refused: analyzer \"" + std::string(test.name) + "\"" + kPlace +
                                             " is not ready, its settings were refused: " + test.reason + " [")
                          .size(),
                      1u)
                << start;
        }
    }
}

TEST_F(AnalyzerRunsTest, AnAnalysisWithoutStoresRunsWithoutChannels) {
    ASSERT_TRUE(mNode.Harness().Start());
    mNode.StartAnalysis();
    Ready ready = mNode.Ready();
    EXPECT_TRUE(ready.mIsAnalyzing);
    EXPECT_EQ(ready.mChannelsWithBubbles, std::vector<int32_t>{0});
    EXPECT_FALSE(ready.mProcessedInterval.has_value());
    // The loop has nothing to read and returns; the worker stays until the analysis is stopped.
    mNode.StartAnalysis();
    EXPECT_TRUE(mNode.Ready().mIsAnalyzing);
    mNode.StopAnalysis();
    EXPECT_FALSE(mNode.Ready().mIsAnalyzing);
    EXPECT_EQ(Frames(), 0u);
}

TEST_F(AnalyzerRunsTest, AnalysisReadsTheStoresAndReportsProgressByTheLowestChannel) {
    TestStore lowest(1e6);
    TestStore other(1e3);
    FillTenEdges(lowest);
    FillTenEdges(other);
    mNode.Harness().SetApi(lowest.Api(), 2);
    mNode.Harness().SetApi(other.Api(), 5);
    UseInput(5);
    ASSERT_TRUE(mNode.Harness().Start());
    mNode.StartAnalysis(GraphTime::FromParts({0, 0.001}));
    WaitUntil([this] { return Frames() == 4; });
    mNode.Harness().WaitForQueuedActions();
    Ready ready = mNode.Ready();
    EXPECT_TRUE(ready.mIsAnalyzing);
    EXPECT_EQ(ready.mChannelsWithBubbles, std::vector<int32_t>{5});
    // The last frame closed at sample 45, timed by channel 2's rate.
    ASSERT_TRUE(ready.mProcessedInterval.has_value());
    EXPECT_EQ(*ready.mProcessedInterval, (TimeRange{GraphTime::FromParts({0, 0.001}), GraphTime(45e-6)}));
    mNode.StopAnalysis();
    EXPECT_FALSE(mNode.Ready().mIsAnalyzing);
    EXPECT_EQ(Frames(), 4u);
}

// The analysis still runs; it reads nothing from the channel.
TEST_F(AnalyzerRunsTest, AChannelSettingNamingAnIndexWithoutAStoreIsLogged) {
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 2);
    ASSERT_TRUE(mNode.Harness().Start());
    for (const uint64_t input : {5, 2, 16}) {
        SCOPED_TRACE(input);
        mNode.Select("Edge Counter");
        UseInput(input);
        TestSupport::LockedStdoutCapture output;
        mNode.StartAnalysis();
        EXPECT_TRUE(mNode.Ready().mIsAnalyzing);
        mNode.StopAnalysis();
        const auto lines = output.LinesStartingWith("StartAnalysis: the setting \"Input\" names channel " +
                                                    std::to_string(input) + ", to which no store is lent");
        EXPECT_EQ(lines.size(), input == 2 ? 0u : 1u);
    }
}

// The Async Serial test plug-in times its bits by GetSampleRate: it decodes the byte only at the rate the channel was
// sampled at, which the host takes from the time-base channel's store.
TEST(AnalyzerSampleRateTest, TheAnalyzerReadsTheRateOfTheTimeBaseChannelsStore) {
    const struct {
        const char* what;
        double rate;
        const char* decoded;
    } cases[] = {
        {"the line's own rate", 1e6, "165"},
        {"rounded to whole samples per second", 1e6 + 0.4, "165"},
        {"a store without a sampling configuration: no rate, nothing decoded", 0.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::Watchdog watchdog;
        // 0xA5 at 19200 bit/s sampled at 1 MHz (52 samples a bit), LSB first, between idle stretches.
        std::vector<std::pair<int, uint64_t>> stretches{{1, 200}, {0, 52}};
        for (int bit = 0; bit < 8; ++bit) {
            stretches.emplace_back((0xA5 >> bit) & 1, 52);
        }
        stretches.emplace_back(1, 1052);
        std::vector<uint64_t> runs;
        int level = -1;
        for (const auto& [high, length] : stretches) {
            if (high == level) {
                runs.back() += length;
            } else {
                runs.push_back(length);
                level = high;
            }
        }
        TestStore store(c.rate);
        store.Append(runs, Levels::High);
        AnalyzerHarness node;
        node.Harness().SetApi(store.Api(), 0);
        node.Harness().AttachOutput("frames");
        ASSERT_TRUE(node.Harness().Start());
        node.Load(PluginFile("AsyncSerial"));
        node.Select("Async Serial");
        node.SetSettings({ChannelValue{0}, IntegerValue{19200}});
        node.StartAnalysis();
        const auto frames = [&node] {
            const auto api = node.Kernel().GetApi();
            return dynamic_cast<const AnalyzerNodeApi&>(*api).GetNumFrames();
        };
        if (c.decoded == nullptr) {
            node.StopAnalysis();
            EXPECT_EQ(frames(), 0u);
            continue;
        }
        WaitUntil([&frames] { return frames() == 1; });
        node.Clock().Advance(kPeriod);
        node.Settle();
        const auto sent = node.Harness().TakeOutput("frames");
        ASSERT_EQ(sent.size(), 1u);
        const auto& rows = dynamic_cast<const JsonData&>(*sent[0]).mDocument;
        ASSERT_EQ(rows.Size(), 1u);
        EXPECT_STREQ(rows[0]["value.Decimal"].GetString(), c.decoded);
        node.StopAnalysis();
    }
}

TEST_F(AnalyzerRunsTest, PollsEveryPeriodWhileTheAnalysisRunsAndWhileFramesWait) {
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    UseInput(0, true);
    ASSERT_TRUE(mNode.Harness().Start());
    mNode.StartAnalysis();
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + kPeriod);
    EXPECT_FALSE(mNode.Harness().ShouldProcess());

    WaitUntil([this] { return Frames() == 4; });
    mNode.Clock().Advance(kPeriod);
    EXPECT_TRUE(mNode.Harness().ShouldProcess());
    EXPECT_EQ(mNode.Harness().RunUntilIdle(), 1u);
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + 2 * kPeriod);

    // A poll that finds nothing new keeps polling while the analysis follows the data.
    mNode.Clock().Advance(kPeriod);
    EXPECT_EQ(mNode.Harness().RunUntilIdle(), 1u);
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + 3 * kPeriod);

    // Missed polls are skipped, on the same grid: at 7.5 periods the next poll is due at 8.
    mNode.Clock().Advance(5 * kPeriod + kPeriod / 2);
    EXPECT_EQ(mNode.Harness().RunUntilIdle(), 1u);
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + 8 * kPeriod);

    // Frames added after the stop are still published: the poll goes on while they wait.
    store.Append({5, 5}, Levels::Low);
    WaitUntil([this] { return Frames() == 5; });
    mNode.StopAnalysis();
    mNode.Clock().Advance(kPeriod);
    EXPECT_TRUE(mNode.Harness().ShouldProcess());
    EXPECT_EQ(mNode.Harness().RunUntilIdle(), 1u);
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + 9 * kPeriod);
    // Then nothing is left: the alarm finds no work, and no alarm follows.
    mNode.Clock().Advance(kPeriod);
    EXPECT_FALSE(mNode.Harness().ShouldProcess());
    EXPECT_EQ(mNode.Clock().GetPendingAlarmCount(), 0u);
}

// The SDK's stop is final for an analyzer, however it was stopped: a later start is refused with a line that names the
// remedy, the state shows no analysis, and the results stay. A start while the analysis runs changes nothing.
// SelectAnalyzer makes a fresh analyzer, which runs.
TEST_F(AnalyzerRunsTest, AStartOfAStoppedAnalyzerIsRefusedUntilItIsSelectedAgain) {
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    ASSERT_TRUE(mNode.Harness().Start());
    const struct {
        const char* what;
        std::function<void()> stop;
    } stops[] = {
        {"StopAnalysis", [this] { mNode.StopAnalysis(); }},
        {"the graph's stop",
         [this] {
             mNode.Harness().Stop();
             ASSERT_TRUE(mNode.Harness().Start());
         }},
        {"settings taken while it runs", [this] { UseInput(0, true); }},
    };
    const std::string refusal = std::string("StartAnalysis refused: analyzer \"Edge Counter\"") + kPlace +
                                " has been stopped, and a stopped analyzer does not run again; SelectAnalyzer makes a "
                                "fresh one [";
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.what);
        StartFreshFollowing();
        TestSupport::LockedStdoutCapture output;
        mNode.StartAnalysis();
        EXPECT_TRUE(mNode.Ready().mIsAnalyzing);

        stop.stop();
        mNode.StartAnalysis();
        EXPECT_FALSE(mNode.Ready().mIsAnalyzing);
        EXPECT_EQ(Frames(), 4u);
        EXPECT_EQ(output.LinesStartingWith("StartAnalysis").size(), 1u);
        EXPECT_EQ(output.LinesStartingWith(refusal).size(), 1u);
        // A later stop has nothing to stop.
        mNode.StopAnalysis();
    }
    mNode.Select("Edge Counter");
    UseInput(0);
    mNode.StartAnalysis();
    EXPECT_TRUE(mNode.Ready().mIsAnalyzing);
    WaitUntil([this] { return Frames() == 4; });
    mNode.StopAnalysis();
}

// A selection that makes no analyzer leaves the state without one, and the node too: the analyzer it was to replace is
// let go of, its analysis stopped, and said so. Nothing of it runs on out of the client's reach; later requests find
// nothing to stop or start.
TEST_F(AnalyzerRunsTest, ASelectionThatMakesNoAnalyzerLetsGoOfTheRunningOne) {
    TestSupport::TempDirectory directory;
    for (const char* name : {"EdgeCounter", "NullAnalyzer", "ThrowingCreate"}) {
        std::filesystem::copy_file(PluginFile(name), directory / Tervan::Utilities::LibraryFileName(name));
    }
    mNode.Load(directory.Path());
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    ASSERT_TRUE(mNode.Harness().Start());
    const struct {
        const char* what;
        const char* name;
    } failures[] = {
        {"a name no plug-in has", "No Such"},
        {"a plug-in that makes no analyzer", "Null Analyzer"},
        {"a plug-in whose CreateAnalyzer throws", "Throwing Entry Point"},
    };
    const std::string letGo = std::string("SelectAnalyzer made no analyzer, so analyzer \"Edge Counter\"") + kPlace +
                              " is let go of too, its analysis stopped: the state shows no analyzer [";
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.what);
        StartFreshFollowing();
        TestSupport::LockedStdoutCapture output;
        mNode.Select(failure.name);
        EXPECT_FALSE(mNode.State()->mCurrentAnalyzer.has_value());
        EXPECT_EQ(output.LinesStartingWith(letGo).size(), 1u);
        // No results, memory or polls of it are left.
        EXPECT_EQ(Frames(), 0u);
        EXPECT_EQ(mNode.Harness().GetMemoryTotal(), 0);
        mNode.Clock().Advance(kPeriod);
        EXPECT_FALSE(mNode.Harness().ShouldProcess());
        EXPECT_NO_THROW(mNode.StopAnalysis());
        mNode.StartAnalysis();
        EXPECT_EQ(output.LinesStartingWith("StartAnalysis: no analyzer is selected [").size(), 1u);
        EXPECT_FALSE(mNode.State()->mCurrentAnalyzer.has_value());
        // Without an analyzer, a failed selection has nothing to let go of.
        mNode.Select(failure.name);
        EXPECT_EQ(output.LinesStartingWith("SelectAnalyzer made no analyzer, so").size(), 1u);
    }
}

TEST_F(AnalyzerRunsTest, ResultMemoryIsReportedAndGivenBackWhenTheAnalyzerGoes) {
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    UseInput(0);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() == 4; });
    mNode.StopAnalysis();
    // Four frames and the bubble channel, at least.
    EXPECT_GE(mNode.Harness().GetMemoryTotal(), 4 * 40 + 16);
    mNode.Select("Edge Counter");
    EXPECT_EQ(mNode.Harness().GetMemoryTotal(), 0);
}

TEST_F(AnalyzerRunsTest, OldFramesAreDiscardedByTheTimeBase) {
    TestStore store(1e6, GraphTime(1.0));
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    UseInput(0);
    mNode.StartAnalysis();
    WaitUntil([this] { return Frames() == 4; });
    StoreActions::SetDiscardDataOlderThan discard;
    // Before sample 0: nothing goes.
    discard.mDiscardOlderThan = GraphTime(0.5);
    mNode.Dispatch(discard);
    EXPECT_EQ(FirstFrame(), 0u);
    // Frames ending before sample 25 go (frame 0 ends at 14, frame 1 at 24); indexes stay.
    discard.mDiscardOlderThan = GraphTime(1.0) + 25e-6;
    mNode.Dispatch(discard);
    EXPECT_EQ(FirstFrame(), 2u);
    EXPECT_EQ(Frames(), 4u);
    mNode.StopAnalysis();
}

TEST_F(AnalyzerRunsTest, AnAnalysisThatThrowsIsContainedAndLogged) {
    mNode.Load(PluginFile("ThrowingAnalysis"));
    mNode.Select("Throwing Analysis");
    TestSupport::LockedStdoutCapture output;
    mNode.StartAnalysis();
    // The line names the analyzer's plug-in, session and node.
    WaitUntil([&output] { return !output.LinesStartingWith("Analysis ").empty(); });
    EXPECT_EQ(output
                  .LinesStartingWith(std::string("Analysis of analyzer \"Throwing Analysis\"") + kPlace +
                                     " ended with an error: analysis failed on purpose [")
                  .size(),
              1u);
    EXPECT_TRUE(mNode.Ready().mIsAnalyzing);
    mNode.StopAnalysis();
    EXPECT_EQ(Frames(), 1u);
}

TEST_F(AnalyzerRunsTest, ResultsSetLateArePolledForWithoutSpinning) {
    TestStore store;
    store.Append({100}, Levels::Low);
    mNode.Harness().SetApi(store.Api(), 0);
    mNode.Load(PluginFile("LateResults"));
    mNode.Select("Late Results");
    ASSERT_TRUE(mNode.Harness().Start());
    mNode.StartAnalysis();
    for (int poll = 1; poll <= 3; ++poll) {
        mNode.Clock().Advance(kPeriod);
        // One pass per poll: the poll moves on and the alarm is set again, though no results exist yet.
        EXPECT_EQ(mNode.Harness().RunUntilIdle(), 1u);
        EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + (poll + 1) * kPeriod);
    }
    store.Append({10, 10}, Levels::High);
    WaitUntil([this] { return Frames() >= 2; });
    mNode.StopAnalysis();
}

TEST_F(AnalyzerRunsTest, StoppingNeverWaitsForTheWorkersProgress) {
    mNode.Load(PluginFile("HeavyProgress"));
    mNode.Select("Heavy Progress");
    TestStore store;
    store.Append({1000}, Levels::Low);
    mNode.Harness().SetApi(store.Api(), 0);
    for (int round = 0; round < 20; ++round) {
        mNode.StartAnalysis();
        mNode.StopAnalysis();
        mNode.Select("Heavy Progress");
    }
    mNode.StartAnalysis();
    mNode.Harness().WaitForQueuedActions();
    WaitUntil([this] {
        mNode.Harness().WaitForQueuedActions();
        return mNode.Ready().mProcessedInterval.has_value();
    });
    mNode.StopAnalysis();
}

TEST_F(AnalyzerRunsTest, AlarmFunctionsOnlyQueueTheirWork) {
    TestStore store;
    FillTenEdges(store);
    mNode.Harness().SetApi(store.Api(), 0);
    UseInput(0, true);
    mNode.StartAnalysis();
    // The alarm fires while the node's dispatch lock is held; a function that dispatched would wait for it forever.
    std::latch fired(1);
    mNode.Harness().RunInDispatch([this, &fired](TestSupport::NodeHarness::Dispatcher&) {
        std::thread advance([this, &fired] {
            mNode.Clock().Advance(kPeriod);
            fired.count_down();
        });
        fired.wait();
        advance.join();
    });
    mNode.StopAnalysis();
}

// ---- A plug-in whose loop ignores the stop request

// The loader's handle of the library loaded from a private copy of `file` (named after it in /proc/self/maps), taken
// without loading anything; null when none is loaded.
void* LoadedCopy(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    const std::string copy = " /memfd:" + file.filename().string() + " (deleted)";
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(copy)) {
            Dl_info object{};
            const auto start = static_cast<uintptr_t>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
            if (dladdr(reinterpret_cast<void*>(start), &object) != 0 && object.dli_fname != nullptr) {
                return dlopen(object.dli_fname, RTLD_NOW | RTLD_NOLOAD);
            }
        }
    }
    return nullptr;
}

// Calls one of the Stubborn plug-in's exported controls in the library loaded from `file`, without keeping the
// library loaded; -1 when it is not loaded.
int CallStubborn(const std::filesystem::path& file, const char* control) {
    void* library = LoadedCopy(file);
    if (library == nullptr) {
        return -1;
    }
    int result = 0;
    if (void* function = dlsym(library, control)) {
        if (std::strcmp(control, "StubbornRelease") == 0) {
            reinterpret_cast<void (*)()>(function)();
        } else {
            result = reinterpret_cast<int (*)()>(function)();
        }
    }
    dlclose(library);
    return result;
}

TEST(AnalyzerStubbornPluginTest, TheLibraryStaysLoadedUntilTheLoopThatIgnoredTheStopReturns) {
    TestSupport::Watchdog watchdog;
    TestSupport::TempDirectory directory;
    const std::filesystem::path file = directory / "libStubborn.so";
    std::filesystem::copy_file(PluginFile("Stubborn"), file);
    TestSupport::TempDirectory empty;
    {
        AnalyzerHarness node;
        node.Load(file);
        node.Select("Stubborn");
        node.StartAnalysis();
        WaitUntil([&file] { return CallStubborn(file, "StubbornLoops") == 1; });
        node.StopAnalysis();
        EXPECT_TRUE(node.Ready().mIsAnalyzing);
        // The plug-in list lets go of the library, then the node goes; neither waits for the loop.
        node.Load(empty.Path());
        EXPECT_TRUE(node.PluginNames().empty());
    }
    EXPECT_EQ(CallStubborn(file, "StubbornLoops"), 1);
    EXPECT_EQ(CallStubborn(file, "StubbornAnalyzersAlive"), 1);

    CallStubborn(file, "StubbornRelease");
    // The thread destroys the analyzer, and then the library closes.
    WaitUntil([&file] { return CallStubborn(file, "StubbornAnalyzersAlive") <= 0; });
    WaitUntil([&file] { return CallStubborn(file, "StubbornLoops") == -1; });
}

// ---- Simulation

class AnalyzerSimulationTest : public AnalyzerRunsTest {
protected:
    void SetUp() override {
        AnalyzerRunsTest::SetUp();
        for (size_t index = 0; index < 16; ++index) {
            mNode.Harness().AttachOutput("simulation", index);
        }
        ASSERT_TRUE(mNode.Harness().Start());
    }

    void StartSimulation(double rate) {
        LegacyAnalyzerActions::StartSimulation start;
        start.mSamplingConfiguration.mSampleRate = rate;
        mNode.Dispatch(start);
    }

    // The generator runs on a thread of its own: a pass asks for a step, and a pass after the step is made pushes it
    // (and asks for the next one when that is due too). Runs passes until `steps` more steps have been sent.
    void RunSteps(size_t steps) {
        Collect();
        const size_t target = mSent[0].size() + steps;
        for (;;) {
            mNode.Harness().RunUntilIdle();
            Collect();
            if (mSent[0].size() >= target) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // What the node has sent on `index` since the last call.
    std::vector<std::shared_ptr<const DigitalData>> Chunks(size_t index) {
        Collect();
        return std::exchange(mSent[index], {});
    }

private:
    void Collect() {
        for (size_t index = 0; index < mSent.size(); ++index) {
            for (const auto& record : mNode.Harness().TakeOutput("simulation", index)) {
                mSent[index].push_back(std::dynamic_pointer_cast<const DigitalData>(record));
            }
        }
    }

    std::array<std::vector<std::shared_ptr<const DigitalData>>, 16> mSent;
};

TEST_F(AnalyzerSimulationTest, EachStepSendsTheFirstSixteenChannelsUpToTheTarget) {
    StartSimulation(1e6);
    EXPECT_TRUE(mNode.Ready().mIsSimulating);
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + kPeriod);
    EXPECT_FALSE(mNode.Harness().ShouldProcess());

    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    for (size_t index = 0; index < 16; ++index) {
        const auto chunks = Chunks(index);
        ASSERT_EQ(chunks.size(), 1u) << index;
        // Channel k toggles every 10 (k + 1) samples; the step asks for 100000 samples.
        const uint64_t period = 10 * (index + 1);
        const uint64_t transitions = (100000 + period - 1) / period;
        EXPECT_EQ(chunks[0]->GetSampleCount(), transitions * period) << index;
        EXPECT_EQ(chunks[0]->GetBitState(0), Levels::Low);
        EXPECT_EQ(chunks[0]->GetRatio(), (std::pair<int64_t, int64_t>{1000000, 1}));
    }
    // The next step continues where this one ended, up to the next target.
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    const auto next = Chunks(0);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->GetSampleCount(), 100000u);
    EXPECT_EQ(next[0]->GetBitState(0), Levels::Low);
    const auto last = Chunks(2);
    ASSERT_EQ(last.size(), 1u);
    // Channel 2 toggles every 30 samples: the first step ended at 100020, the second ends at 200010.
    EXPECT_EQ(last[0]->GetSampleCount(), 99990u);
    EXPECT_EQ(last[0]->GetBitState(0), Levels::Low);
}

TEST_F(AnalyzerSimulationTest, ANodeWokenLateCatchesUpOneStepAtATime) {
    StartSimulation(1000.0);
    mNode.Clock().Advance(3 * kPeriod);
    // Each overdue step is asked for once the one before it has been made, and the node catches up.
    RunSteps(3);
    EXPECT_EQ(Chunks(0).size(), 3u);
    EXPECT_EQ(mNode.Clock().GetNextDeadline(), kClockStart + 4 * kPeriod);
}

TEST_F(AnalyzerSimulationTest, AnIndexWhosePipeIsAwayHoldsItsStepsForThePipeAddedBack) {
    StartSimulation(1e6);
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    mNode.Harness().DetachOutput("simulation", 3);
    for (int step = 0; step < 2; ++step) {
        mNode.Clock().Advance(kPeriod);
        RunSteps(1);
    }
    // Held in the node's pipes, which count in its memory.
    EXPECT_GT(mNode.Harness().GetPipeBytes(), 0);
    mNode.Harness().AttachOutput("simulation", 3);
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    // Every step reached the pipe added back, in order, each going on where the one before ended: channel 3 toggles
    // every 40 samples, Low first, so a chunk that begins Low begins on a multiple of 80.
    const auto chunks = Chunks(3);
    ASSERT_EQ(chunks.size(), 4u);
    uint64_t samples = 0;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk->GetBitState(0), samples % 80 == 0 ? Levels::Low : Levels::High) << samples;
        samples += chunk->GetSampleCount();
    }
    EXPECT_EQ(samples, 400000u);
}

// What an index held while its pipe was away reaches the pipe added back after the simulation stopped: with no step
// to push, the node runs a pass to hand it over, and then has nothing to do.
TEST_F(AnalyzerSimulationTest, WhatAnIndexHeldReachesThePipeAddedBackAfterTheSimulationStopped) {
    StartSimulation(1e6);
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    mNode.Harness().DetachOutput("simulation", 3);
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    mNode.Dispatch(LegacyAnalyzerActions::StopSimulation());
    mNode.Clock().Advance(kPeriod);
    mNode.Harness().RunUntilIdle();
    EXPECT_GT(mNode.Harness().GetPipeBytes(), 0) << "held";
    mNode.Harness().AttachOutput("simulation", 3);
    EXPECT_TRUE(mNode.Harness().ShouldProcess()) << "a hand-over is due, with no step";
    mNode.Harness().RunUntilIdle();
    const auto chunks = Chunks(3);
    ASSERT_EQ(chunks.size(), 2u) << "the step before the pipe went, and the one held";
    EXPECT_EQ(chunks[0]->GetSampleCount() + chunks[1]->GetSampleCount(), 200000u);
    EXPECT_FALSE(mNode.Harness().ShouldProcess());
}

TEST_F(AnalyzerSimulationTest, StoppingEndsTheStepsAndStartingNeedsARateOfThirtyTwoBits) {
    StartSimulation(1000.0);
    mNode.Dispatch(LegacyAnalyzerActions::StopSimulation());
    EXPECT_FALSE(mNode.Ready().mIsSimulating);
    mNode.Clock().Advance(kPeriod);
    EXPECT_FALSE(mNode.Harness().ShouldProcess());
    EXPECT_TRUE(Chunks(0).empty());

    const std::string before = mNode.Harness().GetStateJson();
    for (const double rate : {std::nan(""), std::numeric_limits<double>::infinity(), 0.5, -3.0, 4294967296.0}) {
        EXPECT_THROW(StartSimulation(rate), std::invalid_argument) << rate;
        EXPECT_EQ(mNode.Harness().GetStateJson(), before) << rate;
        EXPECT_FALSE(mNode.Harness().ShouldProcess());
    }
    StartSimulation(4294967295.0);
    EXPECT_TRUE(mNode.Ready().mIsSimulating);
}

TEST_F(AnalyzerSimulationTest, ASimulationNeedsAnAnalyzerAndAReadyOne) {
    AnalyzerHarness bare;
    LegacyAnalyzerActions::StartSimulation start;
    start.mSamplingConfiguration.mSampleRate = 1000.0;
    bare.Dispatch(start);
    EXPECT_FALSE(bare.Harness().ShouldProcess());

    mNode.SetSettings({ChannelValue{}, NumberListValue{0}, IntegerValue{0}, TextValue{""}, BoolValue{false}});
    const std::string refused = mNode.Harness().GetStateJson();
    try {
        StartSimulation(1000.0);
        ADD_FAILURE() << "a simulation of an analyzer that is not ready started quietly";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unexpected index");
    }
    // The refused start leaves no steps behind, not even once the node runs for another reason.
    EXPECT_EQ(mNode.Harness().GetStateJson(), refused);
    EXPECT_EQ(mNode.Clock().GetPendingAlarmCount(), 0u);
    mNode.Clock().Advance(kPeriod);
    mNode.Harness().RunUntilIdle();
    UseInput(0);
    mNode.Clock().Advance(kPeriod);
    mNode.Harness().RunUntilIdle();
    EXPECT_TRUE(Chunks(0).empty());
    EXPECT_FALSE(mNode.Ready().mIsSimulating);
}

// A settings change while an analysis follows a running simulation stops both, however it ends: taken, refused by the
// plug-in or refused early (a wrong number of values). The state never shows them stopped while they still run (a
// refused change shows NotReady, which shows neither), no step follows, a StopSimulation and a StopAnalysis are
// answered, and a new StartSimulation steps again on its own schedule.
TEST_F(AnalyzerSimulationTest, ASettingsChangeEndsTheSimulationItFindsRunning) {
    const struct {
        const char* what;
        std::vector<AnalyzerSettingValue> values;
        // Empty when the settings are taken.
        const char* refusal;
    } cases[] = {
        {"taken", {ChannelValue{0}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{true}}, ""},
        {"refused by the plug-in",
         {ChannelValue{}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{true}},
         "Please select an input channel"},
        {"a value of another kind",
         {ChannelValue{0}, IntegerValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{true}},
         "Failed to set setting: Edges per frame"},
        {"too few values", {ChannelValue{0}}, "Incorrect number of settings"},
        {"no values", {}, "Incorrect number of settings"},
        {"too many values",
         {ChannelValue{0}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{true}, BoolValue{true}},
         "Incorrect number of settings"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        mNode.Select("Edge Counter");
        UseInput(0, true);
        mNode.StartAnalysis();
        StartSimulation(1000.0);
        mNode.Clock().Advance(kPeriod);
        RunSteps(1);
        ASSERT_EQ(Chunks(0).size(), 1u);

        mNode.SetSettings(test.values);
        // Once the results let go of have left the node's memory account.
        mNode.Harness().RunUntilIdle();
        mNode.Harness().WaitForQueuedActions();
        const std::string after = mNode.Harness().GetStateJson();
        if (*test.refusal == '\0') {
            EXPECT_FALSE(mNode.Ready().mIsSimulating);
            EXPECT_FALSE(mNode.Ready().mIsAnalyzing);
        } else {
            EXPECT_THROW(mNode.Ready(), std::logic_error);
            EXPECT_NE(after.find(test.refusal), std::string::npos) << after;
        }
        for (int step = 0; step < 3; ++step) {
            mNode.Clock().Advance(kPeriod);
            mNode.Harness().RunUntilIdle();
        }
        EXPECT_TRUE(Chunks(0).empty());
        EXPECT_FALSE(mNode.Harness().ShouldProcess());
        EXPECT_NO_THROW(mNode.Dispatch(LegacyAnalyzerActions::StopSimulation()));
        EXPECT_NO_THROW(mNode.StopAnalysis());
        EXPECT_EQ(mNode.Harness().GetStateJson(), after);

        UseInput(0);
        StartSimulation(1000.0);
        EXPECT_TRUE(mNode.Ready().mIsSimulating);
        mNode.Clock().Advance(kPeriod);
        RunSteps(1);
        EXPECT_EQ(Chunks(0).size(), 1u);
        mNode.Dispatch(LegacyAnalyzerActions::StopSimulation());
        EXPECT_FALSE(mNode.Ready().mIsSimulating);
    }
}

// Each StartSimulation asks the generator from its first step again: the example plug-ins' generators start over, so
// a restarted simulation sends, from its first step on, what the first one sent, not silence for as long as the first
// one lasted.
TEST_F(AnalyzerSimulationTest, TheExampleGeneratorsStartOverWithEachSimulation) {
    const struct {
        const char* file;
        const char* name;
        std::vector<AnalyzerSettingValue> values;
    } plugins[] = {
        {"EdgeCounter",
         "Edge Counter",
         {ChannelValue{0}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{false}}},
        {"AsyncSerial", "Async Serial", {ChannelValue{0}, IntegerValue{9600}}},
    };
    // The levels of a chunk, a sample in every 7, and its length.
    const auto levels = [](const DigitalData& chunk) {
        std::vector<int> sampled{static_cast<int>(chunk.GetSampleCount())};
        for (uint64_t sample = 0; sample < chunk.GetSampleCount(); sample += 7) {
            sampled.push_back(chunk.GetBitState(sample) == Levels::High ? 1 : 0);
        }
        return sampled;
    };
    for (const auto& plugin : plugins) {
        SCOPED_TRACE(plugin.name);
        mNode.Load(PluginFile(plugin.file));
        mNode.Select(plugin.name);
        mNode.SetSettings(plugin.values);
        std::vector<std::vector<int>> first;
        for (int run = 0; run < 3; ++run) {
            StartSimulation(1e6);
            std::vector<std::vector<int>> steps;
            for (int step = 0; step < 3 + 2 * run; ++step) {
                mNode.Clock().Advance(kPeriod);
                RunSteps(1);
                const auto chunks = Chunks(0);
                ASSERT_EQ(chunks.size(), 1u);
                steps.push_back(levels(*chunks[0]));
            }
            mNode.Dispatch(LegacyAnalyzerActions::StopSimulation());
            if (run == 0) {
                first = steps;
                // A step of 100,000 samples at 1 MHz, and a bit more where the generator ends on a whole bit.
                ASSERT_GE(first[0][0], 100000);
                continue;
            }
            steps.resize(first.size());
            EXPECT_EQ(steps, first) << "run " << run;
        }
    }
}

// Another analyzer takes the simulation's place: no step of either runs until a StartSimulation of the new one.
TEST_F(AnalyzerSimulationTest, SelectingAnotherAnalyzerEndsTheSimulation) {
    StartSimulation(1000.0);
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    EXPECT_EQ(Chunks(0).size(), 1u);

    mNode.Select("Edge Counter");
    EXPECT_FALSE(mNode.Ready().mIsSimulating);
    for (int step = 0; step < 3; ++step) {
        mNode.Clock().Advance(kPeriod);
        mNode.Harness().RunUntilIdle();
    }
    EXPECT_TRUE(Chunks(0).empty());

    // The new analyzer's own simulation starts from its first step.
    StartSimulation(1000.0);
    EXPECT_TRUE(mNode.Ready().mIsSimulating);
    mNode.Clock().Advance(kPeriod);
    RunSteps(1);
    const auto chunks = Chunks(0);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]->GetSampleCount(), 100u);
}

} // namespace
