/*
 * Runs Analyzer2 with scripted analyses and checks its link to the host through DeviceCollection.
 * A test puts a callable in ScriptedAnalyzer, and InitialWorkerThread runs it. Once a stop is
 * requested, CheckIfThreadShouldExit throws; the worker entry absorbs that exception and lets
 * others through to the caller. Results and progress travel from the analyzer through the
 * collection to RecordingCallbacks, where the tests read them. The threaded tests use a barrier so
 * that stop requests meet an analysis that has already begun.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "AnalyzerTestSupport.h"
#include "analyzer/Analyzer2.h"
#include "analyzer/DeviceCollection.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "support/Watchdog.h"

namespace {

using AnalyzerTestSupport::FakeChannelData;
using AnalyzerTestSupport::RecordingCallbacks;
using AnalyzerTestSupport::TestResults;

// An analyzer whose analysis is whatever the test gives it.
class ScriptedAnalyzer : public Analyzer2 {
public:
    // Without a script the analysis returns at once. Calling an empty std::function would throw
    // std::bad_function_call instead.
    void RunAnalysis() override {
        if (mAnalysis) {
            mAnalysis(*this);
        }
    }
    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor**) override { return 0; }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Scripted"; }
    bool NeedsRerun() override { return false; }

    std::function<void(ScriptedAnalyzer&)> mAnalysis;
};

// A loop that only a stop request ends; counts its rounds.
void LoopUntilStopped(ScriptedAnalyzer& analyzer, std::atomic<U64>& rounds) {
    for (;;) {
        // The exception thrown here is the way out of the loop. A round is counted after its check
        // has passed, so the round that is stopped is not counted.
        analyzer.CheckIfThreadShouldExit();
        ++rounds;
    }
}

TEST(AnalyzerTest, ForwardersWithoutACollectionGiveTheirDefaults) {
    ScriptedAnalyzer analyzer;
    // Without a collection the rate is 1 rather than 0. A collection whose rate was never set
    // reports 0 itself.
    EXPECT_EQ(analyzer.GetSampleRate(), 1u);
    // A non-null pointer that is never dereferenced. It lets the null expected below prove that
    // the failed call wrote its output.
    AnalyzerResults* results = reinterpret_cast<AnalyzerResults*>(&analyzer);
    EXPECT_FALSE(analyzer.GetAnalyzerResults(&results));
    EXPECT_EQ(results, nullptr);
    Channel channel(0, 0, ChannelDataType::Digital);
    EXPECT_EQ(analyzer.GetAnalyzerChannelData(channel), nullptr);
    TestResults own;
    // With no collection to forward to, this call and the progress report just have to return.
    analyzer.SetAnalyzerResults(&own);
    analyzer.ReportProgress(100);
    EXPECT_EQ(analyzer.GetAnalyzerSettings(), nullptr);
}

TEST(AnalyzerTest, ConstantsOfThisBuild) {
    ScriptedAnalyzer analyzer;
    EXPECT_EQ(analyzer.GetSimulationSampleRate(), 5000000u);
    EXPECT_EQ(analyzer.GetTriggerSample(), 0u);
    RecordingCallbacks callbacks;
    DeviceCollection collection(&callbacks);
    // A rate of 100 that must not show up in the simulation rate, which stays at 5000000 after
    // Init and after a stop.
    collection.SetSampleRate(100);
    analyzer.Init(&collection, nullptr, nullptr);
    analyzer.StopWorkerThread();
    EXPECT_EQ(analyzer.GetSimulationSampleRate(), 5000000u);
    EXPECT_EQ(analyzer.GetTriggerSample(), 0u);
}

TEST(AnalyzerTest, ServesOnlyDigitalChannelsOfDeviceZero) {
    FakeChannelData data(BitState::Low, {}, 10);
    AnalyzerChannelData wrapper(&data);
    RecordingCallbacks callbacks;
    DeviceCollection collection(&callbacks);
    collection.SetChannelData(2, &wrapper);
    ScriptedAnalyzer analyzer;
    analyzer.Init(&collection, nullptr, nullptr);
    struct Case {
        Channel mChannel;
        AnalyzerChannelData* mServed;
    };
    // Data is registered under index 2 alone. The device 1 and data type 0 rows reuse that index,
    // so a lookup that ignored either field would wrongly return the wrapper.
    const Case cases[] = {
        {Channel(0, 2, ChannelDataType::Digital), &wrapper},
        {Channel(0, 3, ChannelDataType::Digital), nullptr},
        {Channel(1, 2, ChannelDataType::Digital), nullptr},
        {Channel(0, 2, static_cast<ChannelDataType>(0)), nullptr},
        {Channel::Unset(), nullptr},
    };
    for (const Case& c : cases) {
        // The table is const, so the call gets a modifiable copy.
        Channel channel = c.mChannel;
        EXPECT_EQ(analyzer.GetAnalyzerChannelData(channel), c.mServed)
            << channel.mDeviceId << "/" << channel.mChannelIndex << "/" << static_cast<int>(channel.mDataType);
    }
}

TEST(AnalyzerTest, ResultsAndProgressReachTheHostThroughTheCollection) {
    RecordingCallbacks callbacks;
    DeviceCollection collection(&callbacks);
    collection.SetSampleRate(24000000);
    ScriptedAnalyzer analyzer;
    analyzer.Init(&collection, nullptr, nullptr);
    EXPECT_EQ(analyzer.GetSampleRate(), 24000000u);

    AnalyzerResults* results = nullptr;
    // Init alone provides no results: the call reports false until SetAnalyzerResults has been
    // made.
    EXPECT_FALSE(analyzer.GetAnalyzerResults(&results));
    TestResults own;
    analyzer.SetAnalyzerResults(&own);
    EXPECT_EQ(callbacks.Results(), std::vector<AnalyzerResults*>{&own});
    EXPECT_TRUE(analyzer.GetAnalyzerResults(&results));
    EXPECT_EQ(results, &own);

    analyzer.ReportProgress(50);
    analyzer.ReportProgress(20);
    // The lower report of 20 is still passed on, which makes two reports. The recorder keeps the
    // larger value, so 50 remains.
    EXPECT_EQ(callbacks.Progress(), 50u);
    EXPECT_EQ(callbacks.ProgressReports(), 2u);
}

TEST(AnalyzerTest, SettingsPointerIsKept) {
    ScriptedAnalyzer analyzer;
    // A made-up address: the analyzer may store and return it but must neither read through it nor
    // delete it, not even in its destructor.
    auto* settings = reinterpret_cast<AnalyzerSettings*>(0x1234);
    analyzer.SetAnalyzerSettings(settings);
    EXPECT_EQ(analyzer.GetAnalyzerSettings(), settings);
}

TEST(AnalyzerTest, StopBeforeStartEndsTheFirstCheck) {
    ScriptedAnalyzer analyzer;
    bool passedCheck = false;
    analyzer.mAnalysis = [&](ScriptedAnalyzer& self) {
        self.CheckIfThreadShouldExit();
        passedCheck = true;
    };
    // Both ways of stopping are used before any worker runs, so the request has to be remembered
    // until the first check.
    analyzer.StopWorkerThread();
    analyzer.KillThread();
    // The check throws inside the script, and the worker entry turns that into a normal return.
    // The flag stays false because the line after the check is not reached.
    EXPECT_NO_THROW(analyzer.InitialWorkerThread());
    EXPECT_FALSE(passedCheck);
    // The request is never withdrawn.
    EXPECT_NO_THROW(analyzer.InitialWorkerThread());
    EXPECT_FALSE(passedCheck);
}

TEST(AnalyzerTest, AnalysisThatEndsByItselfReturnsNormally) {
    ScriptedAnalyzer analyzer;
    int runs = 0;
    analyzer.mAnalysis = [&](ScriptedAnalyzer& self) {
        self.CheckIfThreadShouldExit();
        ++runs;
    };
    analyzer.InitialWorkerThread();
    EXPECT_EQ(runs, 1);
}

TEST(AnalyzerTest, StopPassesHandlersForStandardExceptions) {
    ScriptedAnalyzer analyzer;
    bool swallowed = false;
    analyzer.mAnalysis = [&](ScriptedAnalyzer& self) {
        try {
            self.CheckIfThreadShouldExit();
        } catch (const std::exception&) {
            // Reached only if the stop exception derived from std::exception. It must not, or a
            // decoder that catches standard exceptions would swallow the request and keep running.
            swallowed = true;
        }
    };
    analyzer.StopWorkerThread();
    analyzer.InitialWorkerThread();
    EXPECT_FALSE(swallowed);
}

TEST(AnalyzerTest, OtherExceptionsReachTheCaller) {
    ScriptedAnalyzer analyzer;
    analyzer.mAnalysis = [](ScriptedAnalyzer&) { throw std::runtime_error("decoder failed"); };
    try {
        analyzer.InitialWorkerThread();
        // Fails the test if the worker entry returns normally instead of passing the error on.
        FAIL() << "the exception was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "decoder failed");
    }
    // An int is no standard exception either, so the entry has to recognise the stop by its own
    // type and cannot treat everything unknown as a stop.
    analyzer.mAnalysis = [](ScriptedAnalyzer&) { throw 42; };
    EXPECT_THROW(analyzer.InitialWorkerThread(), int);
}

TEST(AnalyzerTest, CopiesShareTheStopRequestAndEachMayBeDestroyed) {
    auto original = std::make_unique<ScriptedAnalyzer>();
    ScriptedAnalyzer copy(*original);
    ScriptedAnalyzer moved(std::move(copy));
    ScriptedAnalyzer assigned;
    assigned = *original;
    // Stopped after the copies were made and destroyed before they check, so the request must live
    // in state that all of them share.
    original->StopWorkerThread();
    original.reset();
    EXPECT_ANY_THROW(moved.CheckIfThreadShouldExit());
    EXPECT_ANY_THROW(assigned.CheckIfThreadShouldExit());
    // A moved-from analyzer still sees the request: moving leaves the source attached to the
    // shared state.
    EXPECT_ANY_THROW(copy.CheckIfThreadShouldExit());
}

TEST(AnalyzerTest, SetupResultsDoesNothingInTheBase) {
    ScriptedAnalyzer analyzer;
    RecordingCallbacks callbacks;
    DeviceCollection collection(&callbacks);
    analyzer.Init(&collection, nullptr, nullptr);
    // The qualified name calls the base version directly, bypassing virtual dispatch.
    analyzer.Analyzer2::SetupResults();
    EXPECT_TRUE(callbacks.Results().empty());
}

// The host's analysis thread runs the worker loop while the controlling thread stops it, many times over.
TEST(AnalyzerTest, StopEndsARunningWorker) {
    // A lost stop request would leave the worker looping and the join waiting for ever. The limit
    // covers all 200 rounds together.
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    for (int round = 0; round < 200; ++round) {
        ScriptedAnalyzer analyzer;
        std::atomic<U64> rounds{0};
        // Two parties, the script and this thread: the stop is sent once the analysis has started,
        // not before.
        std::barrier started(2);
        analyzer.mAnalysis = [&](ScriptedAnalyzer& self) {
            started.arrive_and_wait();
            LoopUntilStopped(self, rounds);
        };
        // An exception that left the thread function would end the whole process, so it is carried
        // out here. It is read after the join, which makes the access free of a race.
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                analyzer.InitialWorkerThread();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        started.arrive_and_wait();
        analyzer.StopWorkerThread();
        worker.join();
        EXPECT_FALSE(failure);
    }
}

// Stop requests from several threads at once while the worker checks.
TEST(AnalyzerTest, ConcurrentStopRequestsAreHarmless) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    ScriptedAnalyzer analyzer;
    std::atomic<U64> rounds{0};
    // Four parties: the script, the two stopping threads and this thread. They are released
    // together so that the requests overlap with each other and with the checks.
    std::barrier started(4);
    analyzer.mAnalysis = [&](ScriptedAnalyzer& self) {
        started.arrive_and_wait();
        LoopUntilStopped(self, rounds);
    };
    std::thread worker([&] { analyzer.InitialWorkerThread(); });
    std::thread stopper([&] {
        started.arrive_and_wait();
        analyzer.KillThread();
    });
    std::thread another([&] {
        started.arrive_and_wait();
        analyzer.StopWorkerThread();
    });
    started.arrive_and_wait();
    worker.join();
    stopper.join();
    another.join();
    // The request is still in force after the worker ended. Called outside the worker entry, the
    // check lets its exception reach the caller.
    EXPECT_ANY_THROW(analyzer.CheckIfThreadShouldExit());
}

TEST(DeviceCollectionTest, RefusesNullCallbacks) {
    try {
        DeviceCollection collection(nullptr);
        FAIL() << "a collection without callbacks was made";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Callbacks must be specified");
    }
}

TEST(DeviceCollectionTest, ChannelDataIsLookedUpByIndexAndReplaced) {
    RecordingCallbacks callbacks;
    DeviceCollection collection(&callbacks);
    FakeChannelData data(BitState::Low, {}, 0);
    // Both wrap the same data, so the checks tell them apart by address. They live on the stack,
    // and the collection must not delete them.
    AnalyzerChannelData a(&data);
    AnalyzerChannelData b(&data);
    EXPECT_EQ(collection.GetChannelData(3), nullptr);
    collection.SetChannelData(3, &a);
    // Replaces the entry for index 3 without an error; index 5 then shows that one wrapper may
    // serve two indices.
    collection.SetChannelData(3, &b);
    collection.SetChannelData(5, &a);
    EXPECT_EQ(collection.GetChannelData(3).get(), &b);
    EXPECT_EQ(collection.GetChannelData(5).get(), &a);
    collection.ClearChannelData();
    EXPECT_EQ(collection.GetChannelData(3), nullptr);
    EXPECT_EQ(collection.GetChannelData(5), nullptr);
}

TEST(DeviceCollectionTest, EverySetResultsTellsTheHost) {
    RecordingCallbacks callbacks;
    DeviceCollection collection(&callbacks);
    EXPECT_EQ(collection.GetResults(), nullptr);
    EXPECT_EQ(collection.GetSampleRate(), 0u);
    TestResults results;
    collection.SetResults(&results);
    // Setting the same object again, and then null, are each reported: the collection does not
    // filter repeats.
    collection.SetResults(&results);
    collection.SetResults(nullptr);
    // The extra parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(callbacks.Results(), (std::vector<AnalyzerResults*>{&results, &results, nullptr}));
    EXPECT_EQ(collection.GetResults(), nullptr);
    collection.ReportProgress(7);
    EXPECT_EQ(callbacks.Progress(), 7u);
}

} // namespace
