// The parts of an analysis and a simulation run that need no node: progress on its way into the state, and simulated
// channels turned into chunks.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer_node/AnalysisProgress.h"
#include "analyzer_node/DigitalChannelData.h"
#include "analyzer_node/SimulatedChannelData.h"

#include <gtest/gtest.h>

namespace {

using AnalyzerNodeTestSupport::TestStore;
using Tervan::GraphTime;
using Tervan::TimeRange;
using namespace Tervan::Graph;
namespace Levels = Tervan::Digital::BitState_impl;

std::vector<int> LevelsOf(const DigitalData& chunk) {
    std::vector<int> levels;
    for (uint64_t n = 0; n < chunk.GetSampleCount(); ++n) {
        levels.push_back(chunk.GetBitState(n) == Levels::High ? 1 : 0);
    }
    return levels;
}

TEST(AnalysisProgressTest, ReportsBeyondTheHighestSampleOnlyAndQueuesOneUpdateAtATime) {
    TestStore store(1000.0, GraphTime(10.0));
    AnalysisProgress progress;
    EXPECT_FALSE(progress.Report(50)) << "no time base yet";
    progress.Begin(std::make_shared<DigitalChannelData>(store.Api()), GraphTime(10.0));

    EXPECT_TRUE(progress.Report(10));
    EXPECT_FALSE(progress.Report(5));
    EXPECT_FALSE(progress.Report(10));
    EXPECT_EQ(progress.TakePending(), (TimeRange{GraphTime(10.0), GraphTime(10.01)}));
    EXPECT_EQ(progress.TakePending(), std::nullopt);

    // Reports between two updates coalesce: the latest wins.
    EXPECT_TRUE(progress.Report(11));
    EXPECT_FALSE(progress.Report(20));
    EXPECT_EQ(progress.TakePending(), (TimeRange{GraphTime(10.0), GraphTime(10.02)}));

    // The mark survives a new analysis; a time not after the starting time gives no interval.
    progress.Begin(std::make_shared<DigitalChannelData>(store.Api()), GraphTime(11.0));
    EXPECT_FALSE(progress.Report(15));
    EXPECT_FALSE(progress.Report(900));
    EXPECT_EQ(progress.TakePending(), std::nullopt);
    EXPECT_TRUE(progress.Report(1001));
    EXPECT_EQ(progress.TakePending(), (TimeRange{GraphTime(11.0), GraphTime(11.001)}));
}

TEST(SimulatedChannelDataTest, RunsFromTheBlockStartToEachTransition) {
    SimulationChannelDescriptorData data;
    data.mBlockStartSampleNumber = 100;
    data.mBlockStartBitState = BitState::Low;
    data.mTransitions = {150, 150, 210};
    data.mSampleRate = 2000;
    const auto chunk = MakeDigitalDataFromSimulationData(data);
    std::vector<int> expected(50, 0);
    expected.insert(expected.end(), 60, 1);
    EXPECT_EQ(LevelsOf(*chunk), expected);
    EXPECT_EQ(chunk->GetRatio(), (std::pair<int64_t, int64_t>{2000, 1}));

    data.mBlockStartBitState = BitState::High;
    data.mTransitions = {103, 101, 104};
    EXPECT_EQ(LevelsOf(*MakeDigitalDataFromSimulationData(data)), (std::vector<int>{1, 1, 1, 0}));

    data.mTransitions.clear();
    EXPECT_EQ(MakeDigitalDataFromSimulationData(data)->GetSampleCount(), 0u);
}

} // namespace
