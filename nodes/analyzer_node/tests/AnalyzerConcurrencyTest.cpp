// The analyzer host node under concurrent use: handlers on one thread, store changes and interface swaps on another,
// passes on a third and the clock's alarms on a fourth, while the analysis worker reads the stores, hands over its
// results late and replaces them often, and reports progress without pause. The plug-in is this program itself (its
// exported functions).
#include "AnalyzerNodeTestSupport.h"

#include "analyzer/Analyzer2.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/records/JsonData.h"
#include "support/Watchdog.h"
#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace AnalyzerNodeTestSupport;
using namespace Tervan::Graph;
namespace Levels = Tervan::Digital::BitState_impl;

class StressSettings : public AnalyzerSettings {
public:
    StressSettings() {
        mInputInterface.SetTitleAndTooltip("Input", "");
        mInputInterface.SetChannel(Channel(0, 0, ChannelDataType::Digital));
        AddInterface(&mInputInterface);
    }
    bool ApplyInterfaceValues() override {
        mInput = mInputInterface.GetChannel();
        return true;
    }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

    Channel mInput{0, 0, ChannelDataType::Digital};

private:
    AnalyzerSettingInterfaceChannel mInputInterface;
};

class StressResults : public AnalyzerResults {
public:
    void BuildBubbleText(U64 frameIndex, Channel&, DisplayBase) override {
        AddResultString(std::to_string(frameIndex).c_str());
    }
    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase) override {
        AddTabularText(std::to_string(frameIndex).c_str());
    }
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}
};

// Walks its input edge by edge, following new data; hands its results over at the first edge, and new ones every 16
// frames (freeing the old ones once the host is told); a frame per edge, a marker per frame; progress on every step.
class StressAnalyzer : public Analyzer2 {
public:
    StressAnalyzer() : mSimulated(2) { SetAnalyzerSettings(&mSettings); }

    void RunAnalysis() override {
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.mInput);
        std::unique_ptr<StressResults> results;
        for (U64 step = 1;; ++step) {
            CheckIfThreadShouldExit();
            ReportProgress(data == nullptr ? step : data->GetSampleNumber() + step % 7);
            if (data == nullptr || !data->DoMoreTransitionsExistInCurrentData()) {
                std::this_thread::yield();
                continue;
            }
            if (results == nullptr) {
                results = std::make_unique<StressResults>();
                results->AddChannelBubblesWillAppearOn(mSettings.mInput);
                SetAnalyzerResults(results.get());
                mResults = std::move(results);
            }
            const U64 from = data->GetSampleNumber();
            data->AdvanceToNextEdge();
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<S64>(from);
            frame.mEndingSampleInclusive = static_cast<S64>(data->GetSampleNumber()) - 1;
            if (mResults->AddFrame(frame) % 16 == 15) {
                // The host builds the rows of the old results still waiting while it is told, and lets go of them.
                auto fresh = std::make_unique<StressResults>();
                fresh->AddChannelBubblesWillAppearOn(mSettings.mInput);
                SetAnalyzerResults(fresh.get());
                mResults = std::move(fresh);
                continue;
            }
            mResults->AddMarker(from, AnalyzerResults::MarkerType::Dot, mSettings.mInput);
        }
    }

    U32 BuildSimulationChannels(U64 newest, U32 rate, SimulationChannelDescriptor** channels) override {
        for (auto& channel : mSimulated) {
            channel.SetSampleRate(rate);
            while (channel.GetCurrentSampleNumber() < newest) {
                channel.Advance(7);
                channel.Transition();
            }
        }
        *channels = mSimulated.data();
        return static_cast<U32>(mSimulated.size());
    }

    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Stress"; }
    bool NeedsRerun() override { return false; }

private:
    StressSettings mSettings;
    // Kept after the worker ends: the node may still read them until it releases them.
    std::unique_ptr<StressResults> mResults;
    std::vector<SimulationChannelDescriptor> mSimulated;
};

TEST(AnalyzerConcurrencyTest, HandlersPassesAlarmsStoresAndTheWorkerRunTogether) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(240));
    AnalyzerHarness node;
    TestStore first;
    TestStore second;
    first.Append({10, 10}, Levels::Low);
    second.Append({10, 10}, Levels::High);
    node.Harness().SetApi(first.Api(), 0);
    node.Harness().AttachInput("requests");
    node.Harness().AttachOutput("results");
    node.Harness().AttachOutput("frames");
    node.Harness().AttachOutput("simulation", 0);
    ASSERT_TRUE(node.Harness().Start());
    node.Load(Tervan::Utilities::GetRunningProcessPath());
    ASSERT_EQ(node.PluginNames(), std::vector<std::string>{"Stress"});

    constexpr int kRounds = 60;
    std::atomic<bool> done{false};
    std::barrier start(4);

    std::thread stores([&] {
        start.arrive_and_wait();
        for (int round = 0; !done.load(); ++round) {
            (round % 2 == 0 ? first : second).Append({3, 4, 5}, round % 3 == 0 ? Levels::High : Levels::Low);
            if (round % 5 == 0) {
                node.Harness().SetApi((round % 10 == 0 ? second : first).Api(), 0);
            }
            if (round % 7 == 0) {
                node.Harness().ClearApi(1);
                node.Harness().SetApi(second.Api(), 1);
            }
            std::this_thread::yield();
        }
    });
    std::thread passes([&] {
        start.arrive_and_wait();
        for (uint64_t id = 0; !done.load(); ++id) {
            auto request = std::make_shared<LegacyAnalyzer::RenderRequestData>();
            request->mId = id;
            request->mWidthPx = 200;
            request->mSecondsPerPx = 1e-7;
            request->mChannels = {0, 1};
            node.Harness().Push(request, "requests");
            while (node.Harness().ShouldProcess()) {
                node.Harness().Execute();
            }
            if (id % 4 == 0) {
                StoreActions::SetDiscardDataOlderThan discard;
                discard.mDiscardOlderThan = Tervan::GraphTime(static_cast<double>(id) * 1e-6);
                node.Dispatch(discard);
            }
            node.Harness().TakeOutput("results");
            node.Harness().TakeOutput("frames");
            node.Harness().TakeOutput("simulation", 0);
        }
    });
    std::thread alarms([&] {
        start.arrive_and_wait();
        while (!done.load()) {
            node.Clock().Advance(kPeriod / 4);
            std::this_thread::yield();
        }
    });

    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        if (round % 10 == 0) {
            node.Load(Tervan::Utilities::GetRunningProcessPath());
        }
        node.Select("Stress");
        node.SetSettings({ChannelValue{static_cast<uint64_t>(round % 2)}});
        node.StartAnalysis();
        LegacyAnalyzerActions::StartSimulation simulation;
        simulation.mSamplingConfiguration.mSampleRate = 1000.0;
        node.Dispatch(simulation);
        std::this_thread::yield();
        if (round % 3 == 0) {
            node.SetSettings({ChannelValue{0}});
        }
        node.StopAnalysis();
        node.Dispatch(LegacyAnalyzerActions::StopSimulation());
        if (round % 4 == 0) {
            node.Harness().Stop();
            ASSERT_TRUE(node.Harness().Start());
        }
    }
    node.StartAnalysis();
    done = true;
    stores.join();
    passes.join();
    alarms.join();
}

// While polls push rows on one thread, analyzers are replaced on another: no row of an analyzer leaves once the
// selection that replaced it has returned (its handler's state then shows the new one), though rows of it are built,
// wait and are pushed all along. Each selection gives its analyzer its own id, which its rows carry.
TEST(AnalyzerConcurrencyTest, NoRowOfAReplacedAnalyzerLeavesAfterItsSelectionReturns) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(240));
    AnalyzerHarness node;
    TestStore store;
    // Enough edges that every analyzer makes frames for many polls, replacing its results every 16 of them.
    store.Append(std::vector<uint64_t>(20'000, 3), Levels::Low);
    node.Harness().SetApi(store.Api(), 0);
    node.Harness().AttachOutput("frames");
    ASSERT_TRUE(node.Harness().Start());
    node.Load(Tervan::Utilities::GetRunningProcessPath());

    // The number of the last analyzer whose selection has returned.
    std::atomic<int> selected{-1};
    std::atomic<int> stale{0};
    std::atomic<int> rows{0};
    const auto receiving = node.Harness().ReceiveOutput("frames", 0, [&](std::shared_ptr<const Data> record) {
        for (const auto& row : dynamic_cast<const JsonData&>(*record).mDocument.GetArray()) {
            if (std::stoi(row["analyzerId"].GetString()) < selected.load()) {
                ++stale;
            }
            ++rows;
        }
    });
    std::atomic<bool> done{false};
    std::thread passes([&] {
        while (!done.load()) {
            node.Clock().Advance(kPeriod);
            while (node.Harness().ShouldProcess()) {
                node.Harness().Execute();
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        node.Select("Stress", std::to_string(round));
        selected = round;
        node.SetSettings({ChannelValue{0}});
        node.StartAnalysis();
        std::this_thread::yield();
        // Now and then rows of an analyzer leave before it is replaced: a settings change no longer waits for a whole
        // record, and a selection drops the record being built.
        if (round % 10 == 0) {
            const int before = rows.load();
            WaitUntil([&] { return rows.load() > before; });
            watchdog.Progress();
        }
        if (round % 3 == 0) {
            node.StopAnalysis();
            node.StartAnalysis();
        }
    }
    done = true;
    passes.join();
    EXPECT_GT(rows.load(), 0);
    EXPECT_EQ(stale.load(), 0);
}

} // namespace

// The plug-in functions of this program, which the test loads as a plug-in library.
const char* GetAnalyzerName() {
    return "Stress";
}

Analyzer* CreateAnalyzer() {
    return new StressAnalyzer;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
