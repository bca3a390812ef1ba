// The channel iterator plug-ins walk over a store: the documented cases, a comparison with a plain model of the levels
// under random walks with data appended on the way, and the node-side time conversions.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/DigitalChannelData.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace {

using AnalyzerNodeTestSupport::TestStore;
using Tervan::GraphTime;
using Tervan::Graph::DigitalChannelData;
namespace Levels = Tervan::Digital::BitState_impl;

std::shared_ptr<const Tervan::Graph::DigitalStoreApi> Shared(const TestStore& store) {
    return store.Api();
}

// Low at samples 0 to 9, High from 10 to 14.
TestStore FifteenSamples() {
    TestStore store;
    store.Append({10, 5}, Levels::Low);
    return store;
}

TEST(DigitalChannelDataTest, AdvanceCountsTheChangeAtItsFinalPositionAndStopsAtTheEnd) {
    TestStore store = FifteenSamples();
    DigitalChannelData channel(Shared(store));
    EXPECT_EQ(channel.GetSampleNumber(), 0u);
    EXPECT_EQ(channel.GetBitState(), BitState::Low);
    EXPECT_EQ(channel.Advance(9), 0u);
    EXPECT_EQ(channel.Advance(1), 1u);
    EXPECT_EQ(channel.GetBitState(), BitState::High);

    DigitalChannelData fromStart(Shared(store));
    EXPECT_EQ(fromStart.Advance(20), 1u);
    EXPECT_EQ(fromStart.GetSampleNumber(), 15u);
    // At the end: Low, and nothing moves.
    EXPECT_EQ(fromStart.GetBitState(), BitState::Low);
    EXPECT_EQ(fromStart.Advance(3), 0u);
    EXPECT_EQ(fromStart.GetSampleNumber(), 15u);
}

TEST(DigitalChannelDataTest, LooksAheadToTheNextEdgeOrTheEnd) {
    TestStore store = FifteenSamples();
    DigitalChannelData channel(Shared(store));
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 10u);
    EXPECT_TRUE(channel.WouldAdvancingCauseTransition(10));
    EXPECT_FALSE(channel.WouldAdvancingCauseTransition(9));
    EXPECT_TRUE(channel.WouldAdvancingToAbsPositionCauseTransition(10));
    EXPECT_TRUE(channel.DoMoreTransitionsExistInCurrentData());
    EXPECT_EQ(channel.GetSampleNumber(), 0u);

    channel.AdvanceToNextEdge();
    EXPECT_EQ(channel.GetSampleNumber(), 10u);
    EXPECT_FALSE(channel.DoMoreTransitionsExistInCurrentData());
    // No transition follows: the end stands for it.
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 15u);
    EXPECT_TRUE(channel.WouldAdvancingToAbsPositionCauseTransition(15));
    channel.AdvanceToNextEdge();
    EXPECT_EQ(channel.GetSampleNumber(), 15u);
    channel.AdvanceToNextEdge();
    EXPECT_EQ(channel.GetSampleNumber(), 15u);
    EXPECT_EQ(channel.GetMinimumPulseWidthSoFar(), 0u);
}

TEST(DigitalChannelDataTest, AdvanceToAbsPositionNeverGoesBack) {
    TestStore store = FifteenSamples();
    DigitalChannelData channel(Shared(store));
    EXPECT_EQ(channel.AdvanceToAbsPosition(12), 1u);
    EXPECT_EQ(channel.AdvanceToAbsPosition(3), 0u);
    EXPECT_EQ(channel.GetSampleNumber(), 12u);
    EXPECT_EQ(channel.AdvanceToAbsPosition(1000), 0u);
    EXPECT_EQ(channel.GetSampleNumber(), 15u);
}

TEST(DigitalChannelDataTest, SeesDataAppendedAfterItStarted) {
    TestStore store;
    store.Append({10}, Levels::Low);
    DigitalChannelData channel(Shared(store));
    EXPECT_EQ(channel.Advance(4), 0u);
    EXPECT_FALSE(channel.DoMoreTransitionsExistInCurrentData());
    // A transition exactly where the data it had seen ended.
    store.Append({3, 2}, Levels::High);
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 10u);
    EXPECT_EQ(channel.GetBitState(), BitState::Low);
    channel.AdvanceToNextEdge();
    EXPECT_EQ(channel.GetSampleNumber(), 10u);
    EXPECT_EQ(channel.GetBitState(), BitState::High);
    EXPECT_EQ(channel.Advance(10), 1u);
    EXPECT_EQ(channel.GetSampleNumber(), 15u);
}

TEST(DigitalChannelDataTest, APositionTheStoreHasDiscardedFailsTheNextMove) {
    TestStore store;
    store.Append({10}, Levels::Low);
    store.Append({10}, Levels::High);
    store.Append({10}, Levels::Low);
    DigitalChannelData channel(Shared(store));
    channel.Advance(5);
    store.Collection().DiscardDataOlderThan(25);
    EXPECT_THROW(channel.Advance(100), std::range_error);
    EXPECT_EQ(channel.GetSampleNumber(), 5u);
}

TEST(DigitalChannelDataTest, LongMovesCountBeyondThirtyTwoBits) {
    TestStore store;
    const uint64_t run = uint64_t{1} << 33;
    store.Append({run, run, 10}, Levels::High);
    DigitalChannelData channel(Shared(store));
    EXPECT_EQ(channel.AdvanceToAbsPosition(2 * run + 4), 2u);
    EXPECT_EQ(channel.GetSampleNumber(), 2 * run + 4);
    EXPECT_EQ(channel.GetBitState(), BitState::High);
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 2 * run + 10);
}

// The levels of a channel as plain values, walked as the channel's operations are described.
struct LevelModel {
    std::vector<int> mLevels;
    uint64_t mPosition = 0;

    uint64_t End() const { return mLevels.size(); }
    uint64_t NextEdge() const {
        for (uint64_t s = mPosition + 1; s < End(); ++s) {
            if (mLevels[s] != mLevels[s - 1]) {
                return s;
            }
        }
        return End();
    }
    uint32_t Advance(uint64_t samples) {
        uint32_t count = 0;
        while (samples-- > 0 && mPosition < End()) {
            ++mPosition;
            if (mPosition < End() && mLevels[mPosition] != mLevels[mPosition - 1]) {
                ++count;
            }
        }
        return count;
    }
};

TEST(DigitalChannelDataTest, RandomWalksMatchAPlainModelWhileDataIsAppended) {
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 40; ++round) {
        TestStore store;
        LevelModel model;
        const auto append = [&] {
            std::vector<uint64_t> runs;
            const int first = static_cast<int>(random() % 2);
            const size_t count = 1 + random() % 6;
            int level = first;
            for (size_t i = 0; i < count; ++i) {
                const uint64_t length = 1 + random() % (random() % 4 == 0 ? 200 : 6);
                runs.push_back(length);
                model.mLevels.insert(model.mLevels.end(), length, level);
                level ^= 1;
            }
            store.Append(runs, first == 1 ? Levels::High : Levels::Low);
        };
        append();
        DigitalChannelData channel(Shared(store));
        for (int step = 0; step < 60; ++step) {
            const auto operation = random() % 7;
            // Whether the operation moves (and so takes a reader that shows the data stored now).
            bool moves = operation == 1 || operation == 2;
            if (operation == 0) {
                append();
            } else if (operation == 1) {
                const auto samples = static_cast<uint32_t>(random() % 40);
                ASSERT_EQ(channel.Advance(samples), model.Advance(samples)) << round << "/" << step;
            } else if (operation == 2) {
                channel.AdvanceToNextEdge();
                model.mPosition = model.mPosition < model.End() ? model.NextEdge() : model.mPosition;
            } else if (operation == 3) {
                const uint64_t target = model.mPosition + random() % 50 - 10;
                moves = target > model.mPosition;
                const uint32_t expected = target <= model.mPosition ? 0 : model.Advance(target - model.mPosition);
                ASSERT_EQ(channel.AdvanceToAbsPosition(target), expected) << round << "/" << step;
            } else if (operation == 4) {
                ASSERT_EQ(channel.GetSampleOfNextEdge(), model.NextEdge()) << round << "/" << step;
            } else if (operation == 5) {
                ASSERT_EQ(channel.DoMoreTransitionsExistInCurrentData(), model.NextEdge() < model.End());
            } else {
                const auto samples = static_cast<uint32_t>(random() % 30);
                ASSERT_EQ(channel.WouldAdvancingCauseTransition(samples),
                          model.mPosition + samples >= model.NextEdge());
            }
            ASSERT_EQ(channel.GetSampleNumber(), model.mPosition) << round << "/" << step;
            // The level as the kept reader shows it: appended data is only seen once a move took a new reader.
            if (moves && model.mPosition < model.End()) {
                ASSERT_EQ(channel.GetBitState(), model.mLevels[model.mPosition] == 1 ? BitState::High : BitState::Low);
            }
        }
    }
}

TEST(DigitalChannelDataTest, ConvertsBySamplesAndTimesOfItsStore) {
    TestStore store(1000.0, GraphTime(2.0));
    DigitalChannelData channel(Shared(store));
    EXPECT_EQ(channel.SampleToTime(500), GraphTime(2.5));
    EXPECT_EQ(channel.TimeToSample(GraphTime(2.0015)), 2);
    EXPECT_EQ(channel.TimeToSample(GraphTime(2.0014)), 1);
    EXPECT_EQ(channel.TimeRangeToSamples(GraphTime(2.0), GraphTime(3.0)), (std::pair<int64_t, int64_t>{0, 1000}));
    const auto range = channel.SamplesToTimeRange(1000, 1999);
    EXPECT_EQ(range.mBegin, GraphTime(3.0));
    EXPECT_EQ(range.mEnd, GraphTime(3.999));

    // Without a rate every sample lies at the zero time and every time at sample 0.
    TestStore unconfigured(0.0);
    DigitalChannelData blind(Shared(unconfigured));
    EXPECT_EQ(blind.SampleToTime(500), GraphTime());
    EXPECT_EQ(blind.TimeToSample(GraphTime(5.0)), 0);
}

} // namespace
