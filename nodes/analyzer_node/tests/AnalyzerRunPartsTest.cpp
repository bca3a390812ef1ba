// The parts of an analysis and a simulation run that need no node: progress on its way into the state, and simulated
// channels turned into chunks.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer_node/AnalysisProgress.h"
#include "analyzer_node/DigitalChannelData.h"
#include "analyzer_node/SimulatedChannelData.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <vector>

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

// One block of a simulated channel: its start, its transitions and the generator's position.
struct SimulatedBlock {
    const char* what;
    U64 start;
    BitState level;
    std::vector<U64> transitions;
    U64 current;
    std::vector<int> levels;
};

// Runs of `count` samples at `level`.
std::vector<int> LevelRun(size_t count, int level) {
    return std::vector<int>(count, level);
}

std::vector<int> JoinedRuns(std::initializer_list<std::vector<int>> runs) {
    std::vector<int> joined;
    for (const auto& run : runs) {
        joined.insert(joined.end(), run.begin(), run.end());
    }
    return joined;
}

TEST(SimulatedChannelDataTest, ABlockRunsFromItsStartToTheGeneratorsPositionTogglingAtEachTransition) {
    const SimulatedBlock blocks[] = {
        {"transitions then the stretch to the position",
         100,
         BitState::Low,
         {150, 210},
         250,
         JoinedRuns({LevelRun(50, 0), LevelRun(60, 1), LevelRun(40, 0)})},
        {"a transition on the first sample sets the first level",
         100,
         BitState::High,
         {100, 120},
         130,
         JoinedRuns({LevelRun(20, 0), LevelRun(10, 1)})},
        {"two transitions on one sample cancel out", 100, BitState::Low, {150, 150, 210}, 210, LevelRun(110, 0)},
        {"two on the first sample too",
         100,
         BitState::Low,
         {100, 100, 105},
         107,
         JoinedRuns({LevelRun(5, 0), LevelRun(2, 1)})},
        {"a transition before the previous one counts at the previous one",
         100,
         BitState::High,
         {103, 101, 104},
         106,
         JoinedRuns({LevelRun(4, 1), LevelRun(2, 0)})},
        {"a transition at the position begins the next block", 100, BitState::Low, {120}, 120, LevelRun(20, 0)},
        {"no transitions", 100, BitState::High, {}, 105, LevelRun(5, 1)},
        {"nothing generated", 100, BitState::High, {}, 100, {}},
        {"a position before the last transition adds nothing after it",
         100,
         BitState::Low,
         {150},
         120,
         LevelRun(50, 0)},
    };
    for (const SimulatedBlock& block : blocks) {
        SCOPED_TRACE(block.what);
        SimulationChannelDescriptorData data;
        data.mBlockStartSampleNumber = block.start;
        data.mBlockStartBitState = block.level;
        data.mTransitions = block.transitions;
        data.mCurrentSampleNumber = block.current;
        data.mSampleRate = 2000;
        const auto chunk = MakeDigitalDataFromSimulationData(data);
        EXPECT_EQ(LevelsOf(*chunk), block.levels);
        EXPECT_EQ(chunk->GetRatio(), (std::pair<int64_t, int64_t>{2000, 1}));
    }
}

// A generator that writes each run at its first sample, read a block at a time as the node's simulation step reads
// it: the chunks, one after the other, hold exactly the samples generated, whatever the blocks' lengths.
TEST(SimulatedChannelDataTest, ConsecutiveBlocksJoinIntoTheGeneratedSamples) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<U32> runLength(1, 9);
    std::uniform_int_distribution<U64> blockLength(1, 40);
    for (int round = 0; round < 50; ++round) {
        SimulationChannelDescriptor channel;
        channel.SetSampleRate(1000);
        channel.SetInitialBitState(round % 2 == 0 ? BitState::High : BitState::Low);
        std::vector<int> generated;
        std::vector<int> stored;
        U64 target = 0;
        for (int block = 0; block < 30; ++block) {
            target += blockLength(random);
            // As a generator does it: the level of the next run first, then its length, until the target is reached.
            while (channel.GetCurrentSampleNumber() < target) {
                const U32 length = runLength(random);
                if (random() % 3 != 0) {
                    channel.Transition();
                }
                generated.insert(generated.end(), length, channel.GetCurrentBitState() == BitState::High ? 1 : 0);
                channel.Advance(length);
            }
            auto* data = static_cast<SimulationChannelDescriptorData*>(channel.GetData());
            const auto chunk = MakeDigitalDataFromSimulationData(*data);
            data->ClearTransitions();
            const auto levels = LevelsOf(*chunk);
            stored.insert(stored.end(), levels.begin(), levels.end());
        }
        ASSERT_EQ(stored, generated) << "round " << round;
    }
}

} // namespace
