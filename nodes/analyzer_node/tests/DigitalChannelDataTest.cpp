// The channel iterator plug-ins walk over a store: the documented cases, walks compared with a plain decode of the same
// levels (across chunk boundaries, at the end of the stored data, with data appended between calls), positions the
// store has discarded, a walk while the store appends and discards on another thread, and the node-side time
// conversions. The walks run on the channel itself and through the AnalyzerChannelData a plug-in holds, which answers
// most calls from the channel's window.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer_node/DigitalChannelData.h"

#include "support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using AnalyzerNodeTestSupport::TestStore;
using Tervan::GraphTime;
using Tervan::Graph::DigitalChannelData;
using ::testing::ThrowsMessage;
namespace Levels = Tervan::Digital::BitState_impl;

std::shared_ptr<const Tervan::Graph::DigitalStoreApi> Shared(const TestStore& store) {
    return store.Api();
}

// A channel as a plug-in walks it: every call through the wrapper the analyzer node makes.
class WrappedChannel {
public:
    explicit WrappedChannel(std::shared_ptr<const Tervan::Graph::DigitalStoreApi> store)
        : mData(std::move(store)), mWrapper(&mData, mData.GetWindow()) {}

    U32 Advance(U32 samples) { return mWrapper.Advance(samples); }
    U32 AdvanceToAbsPosition(U64 sample) { return mWrapper.AdvanceToAbsPosition(sample); }
    void AdvanceToNextEdge() { mWrapper.AdvanceToNextEdge(); }
    bool DoMoreTransitionsExistInCurrentData() { return mWrapper.DoMoreTransitionsExistInCurrentData(); }
    ::BitState GetBitState() { return mWrapper.GetBitState(); }
    U64 GetMinimumPulseWidthSoFar() { return mWrapper.GetMinimumPulseWidthSoFar(); }
    U64 GetSampleNumber() { return mWrapper.GetSampleNumber(); }
    U64 GetSampleOfNextEdge() { return mWrapper.GetSampleOfNextEdge(); }
    bool WouldAdvancingCauseTransition(U32 samples) { return mWrapper.WouldAdvancingCauseTransition(samples); }
    bool WouldAdvancingToAbsPositionCauseTransition(U64 sample) {
        return mWrapper.WouldAdvancingToAbsPositionCauseTransition(sample);
    }

private:
    DigitalChannelData mData;
    AnalyzerChannelData mWrapper;
};

// The walks below, on the channel called directly and through the wrapper.
template <typename Channel>
class ChannelWalkTest : public ::testing::Test {};
using Walkers = ::testing::Types<DigitalChannelData, WrappedChannel>;
TYPED_TEST_SUITE(ChannelWalkTest, Walkers);
template <typename Channel>
class ChannelWalkConcurrencyTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChannelWalkConcurrencyTest, Walkers);

// Low at samples 0 to 9, High from 10 to 14.
TestStore FifteenSamples() {
    TestStore store;
    store.Append({10, 5}, Levels::Low);
    return store;
}

TYPED_TEST(ChannelWalkTest, AdvanceCountsTheChangeAtItsFinalPositionAndStopsAtTheEnd) {
    TestStore store = FifteenSamples();
    TypeParam channel(Shared(store));
    EXPECT_EQ(channel.GetSampleNumber(), 0u);
    EXPECT_EQ(channel.GetBitState(), BitState::Low);
    EXPECT_EQ(channel.Advance(9), 0u);
    EXPECT_EQ(channel.Advance(1), 1u);
    EXPECT_EQ(channel.GetBitState(), BitState::High);

    TypeParam fromStart(Shared(store));
    EXPECT_EQ(fromStart.Advance(20), 1u);
    EXPECT_EQ(fromStart.GetSampleNumber(), 15u);
    // At the end: Low, and nothing moves.
    EXPECT_EQ(fromStart.GetBitState(), BitState::Low);
    EXPECT_EQ(fromStart.Advance(3), 0u);
    EXPECT_EQ(fromStart.GetSampleNumber(), 15u);
}

TYPED_TEST(ChannelWalkTest, LooksAheadToTheNextEdgeOrTheEnd) {
    TestStore store = FifteenSamples();
    TypeParam channel(Shared(store));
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

TYPED_TEST(ChannelWalkTest, AdvanceToAbsPositionNeverGoesBack) {
    TestStore store = FifteenSamples();
    TypeParam channel(Shared(store));
    EXPECT_EQ(channel.AdvanceToAbsPosition(12), 1u);
    EXPECT_EQ(channel.AdvanceToAbsPosition(3), 0u);
    EXPECT_EQ(channel.GetSampleNumber(), 12u);
    EXPECT_EQ(channel.AdvanceToAbsPosition(1000), 0u);
    EXPECT_EQ(channel.GetSampleNumber(), 15u);

    TypeParam farTarget(Shared(store));
    EXPECT_EQ(farTarget.AdvanceToAbsPosition(std::numeric_limits<U64>::max()), 1u);
    EXPECT_EQ(farTarget.GetSampleNumber(), 15u);
}

TYPED_TEST(ChannelWalkTest, SeesDataAppendedAfterItStarted) {
    TestStore store;
    store.Append({10}, Levels::Low);
    TypeParam channel(Shared(store));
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

// A store cleared at its last sample holds nothing, its time line going on at sample 15: a channel made then starts
// at the first sample that comes, and walks from there.
TYPED_TEST(ChannelWalkTest, AChannelOfAClearedStoreWalksWhatIsAppendedAfterwards) {
    TestStore store = FifteenSamples();
    store.Collection().DiscardDataOlderThan(14);
    TypeParam channel(Shared(store));
    EXPECT_FALSE(channel.DoMoreTransitionsExistInCurrentData());
    store.Append({5, 5}, Levels::Low);
    EXPECT_TRUE(channel.DoMoreTransitionsExistInCurrentData());
    channel.AdvanceToNextEdge();
    EXPECT_EQ(channel.GetSampleNumber(), 20u);
    EXPECT_EQ(channel.GetBitState(), BitState::High);
}

TYPED_TEST(ChannelWalkTest, ALookAheadAtTheEndAndTheLevelSeeTheSameData) {
    TestStore store;
    store.Append({10}, Levels::Low);
    TypeParam channel(Shared(store));
    channel.AdvanceToNextEdge();
    ASSERT_EQ(channel.GetSampleNumber(), 10u);
    // High from 10, Low from 13: the look-ahead sees it, and so does the level.
    store.Append({3, 2}, Levels::High);
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 13u);
    EXPECT_EQ(channel.GetBitState(), BitState::High);
    EXPECT_EQ(channel.Advance(0), 0u);
    EXPECT_EQ(channel.GetBitState(), BitState::High);
    EXPECT_EQ(channel.Advance(3), 1u);
    EXPECT_EQ(channel.GetBitState(), BitState::Low);
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 15u);
}

// A channel made while its store held nothing (an analysis started before its capture), or that a move left at the
// end of what was stored: its first level read, after whichever look-ahead, is the level the store holds by then.
TYPED_TEST(ChannelWalkTest, TheLevelAtTheEndOfWhatTheLastMoveSawIsReadFromTheStore) {
    const std::vector<std::pair<const char*, std::function<void(TypeParam&)>>> lookAheads = {
        {"no look-ahead", [](TypeParam&) {}},
        {"GetSampleOfNextEdge", [](TypeParam& channel) { channel.GetSampleOfNextEdge(); }},
        {"DoMoreTransitionsExistInCurrentData",
         [](TypeParam& channel) { channel.DoMoreTransitionsExistInCurrentData(); }},
        {"WouldAdvancingCauseTransition", [](TypeParam& channel) { channel.WouldAdvancingCauseTransition(1); }},
    };
    for (const auto& [name, lookAhead] : lookAheads) {
        TestStore empty;
        TypeParam early(Shared(empty));
        // Nothing stored yet: Low.
        EXPECT_EQ(early.GetBitState(), BitState::Low) << name;
        empty.Append({10, 5}, Levels::High);
        lookAhead(early);
        EXPECT_EQ(early.GetBitState(), BitState::High) << name;
        EXPECT_EQ(early.GetSampleNumber(), 0u) << name;
        EXPECT_EQ(early.Advance(10), 1u) << name;
        EXPECT_EQ(early.GetBitState(), BitState::Low) << name;

        TestStore store;
        store.Append({10}, Levels::Low);
        TypeParam moved(Shared(store));
        EXPECT_EQ(moved.Advance(10), 0u) << name;
        EXPECT_EQ(moved.GetBitState(), BitState::Low) << name;
        store.Append({3}, Levels::High);
        lookAhead(moved);
        EXPECT_EQ(moved.GetBitState(), BitState::High) << name;
        // Past the end of everything stored: Low.
        EXPECT_EQ(moved.Advance(5), 0u) << name;
        EXPECT_EQ(moved.GetSampleNumber(), 13u) << name;
        EXPECT_EQ(moved.GetBitState(), BitState::Low) << name;
    }
}

// Three chunks of ten samples: Low, High, Low.
TestStore ThreeChunksOfTen() {
    TestStore store;
    store.Append({10}, Levels::Low);
    store.Append({10}, Levels::High);
    store.Append({10}, Levels::Low);
    return store;
}

// Every operation that looks ahead or moves, by name.
template <typename Channel>
const std::vector<std::pair<const char*, std::function<void(Channel&)>>> kLookAheadsAndMoves = {
    {"Advance", [](auto& channel) { channel.Advance(1); }},
    {"AdvanceToAbsPosition", [](auto& channel) { channel.AdvanceToAbsPosition(100); }},
    {"AdvanceToNextEdge", [](auto& channel) { channel.AdvanceToNextEdge(); }},
    {"DoMoreTransitionsExistInCurrentData", [](auto& channel) { channel.DoMoreTransitionsExistInCurrentData(); }},
    {"GetSampleOfNextEdge", [](auto& channel) { channel.GetSampleOfNextEdge(); }},
    {"WouldAdvancingCauseTransition", [](auto& channel) { channel.WouldAdvancingCauseTransition(1); }},
    {"WouldAdvancingToAbsPositionCauseTransition",
     [](auto& channel) { channel.WouldAdvancingToAbsPositionCauseTransition(100); }},
};

TYPED_TEST(ChannelWalkTest, EveryLookAheadOrMoveFromADiscardedPositionFailsAndChangesNothing) {
    for (const auto& [name, operation] : kLookAheadsAndMoves<TypeParam>) {
        TestStore store = ThreeChunksOfTen();
        TypeParam channel(Shared(store));
        channel.Advance(5);
        // The transitions ahead are already found; the discard must still be seen.
        ASSERT_EQ(channel.GetSampleOfNextEdge(), 10u);
        store.Collection().DiscardDataOlderThan(25);
        EXPECT_THAT([&] { operation(channel); }, ThrowsMessage<std::range_error>("Out of range")) << name;
        EXPECT_EQ(channel.GetSampleNumber(), 5u) << name;
        EXPECT_EQ(channel.GetBitState(), BitState::Low) << name;
        // It keeps failing, and nothing else ends.
        EXPECT_THAT([&] { operation(channel); }, ThrowsMessage<std::range_error>("Out of range")) << name;
    }
}

TYPED_TEST(ChannelWalkTest, APositionStillStoredAfterADiscardKeepsWalking) {
    TestStore store = ThreeChunksOfTen();
    TypeParam channel(Shared(store));
    channel.AdvanceToAbsPosition(12);
    store.Collection().DiscardDataOlderThan(15);
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 20u);
    channel.AdvanceToNextEdge();
    EXPECT_EQ(channel.GetSampleNumber(), 20u);
    EXPECT_EQ(channel.GetBitState(), BitState::Low);
    EXPECT_FALSE(channel.DoMoreTransitionsExistInCurrentData());
}

TYPED_TEST(ChannelWalkTest, LongMovesCountBeyondThirtyTwoBits) {
    TestStore store;
    const uint64_t run = uint64_t{1} << 33;
    store.Append({run, run, 10}, Levels::High);
    TypeParam channel(Shared(store));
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

TYPED_TEST(ChannelWalkTest, RandomWalksMatchAPlainModelWhileDataIsAppended) {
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
        TypeParam channel(Shared(store));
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
            // The level of the data stored by now, also after a call that did not move; Low past the end.
            const bool stored = model.mPosition < model.End();
            ASSERT_EQ(channel.GetBitState(),
                      stored && model.mLevels[model.mPosition] == 1 ? BitState::High : BitState::Low)
                << round << "/" << step << (moves ? " after a move" : "");
        }
    }
}

// A store of chunks of runs, with the plain levels of its samples.
struct StoredLevels {
    TestStore store;
    std::vector<int> levels;

    void Append(const std::vector<uint64_t>& runs, int first) {
        int level = first;
        for (const uint64_t run : runs) {
            levels.insert(levels.end(), run, level);
            level ^= 1;
        }
        store.Append(runs, first == 1 ? Levels::High : Levels::Low);
    }
    // Chunks of runs of every header size, most short; a chunk may start at the level the previous one ended at.
    void AppendRandom(std::mt19937_64& random, int chunks) {
        for (int chunk = 0; chunk < chunks; ++chunk) {
            std::vector<uint64_t> runs(1 + random() % 150);
            for (auto& run : runs) {
                const auto choice = random() % 100;
                run = choice < 90 ? 1 + random() % 64 : choice < 99 ? 65 + random() % 2000 : 8193 + random() % 9000;
            }
            Append(runs, static_cast<int>(random() % 2));
        }
    }
    uint64_t End() const { return levels.size(); }
    std::vector<uint64_t> EdgesAfter(uint64_t position) const {
        std::vector<uint64_t> edges;
        for (uint64_t s = position + 1; s < End(); ++s) {
            if (levels[s] != levels[s - 1]) {
                edges.push_back(s);
            }
        }
        return edges;
    }
    ::BitState LevelAt(uint64_t sample) const { return levels[sample] == 1 ? BitState::High : BitState::Low; }
};

TYPED_TEST(ChannelWalkTest, WalksFromEdgeToEdgeMatchAPlainDecodeAcrossChunks) {
    std::mt19937_64 random(57);
    StoredLevels stored;
    stored.AppendRandom(random, 8);
    const auto edges = stored.EdgesAfter(0);

    // With AdvanceToNextEdge, asking first whether one follows.
    TypeParam stepper(Shared(stored.store));
    std::vector<uint64_t> walked;
    while (stepper.DoMoreTransitionsExistInCurrentData()) {
        stepper.AdvanceToNextEdge();
        walked.push_back(stepper.GetSampleNumber());
        ASSERT_EQ(stepper.GetBitState(), stored.LevelAt(stepper.GetSampleNumber()));
    }
    EXPECT_EQ(walked, edges);
    stepper.AdvanceToNextEdge();
    EXPECT_EQ(stepper.GetSampleNumber(), stored.End());

    // With GetSampleOfNextEdge and Advance by the samples up to it, as plug-ins do.
    TypeParam looker(Shared(stored.store));
    walked.clear();
    for (U64 next = looker.GetSampleOfNextEdge(); next < stored.End(); next = looker.GetSampleOfNextEdge()) {
        ASSERT_TRUE(looker.WouldAdvancingToAbsPositionCauseTransition(next));
        ASSERT_FALSE(looker.WouldAdvancingCauseTransition(static_cast<U32>(next - looker.GetSampleNumber() - 1)));
        ASSERT_EQ(looker.Advance(static_cast<U32>(next - looker.GetSampleNumber())), 1u);
        walked.push_back(looker.GetSampleNumber());
        ASSERT_EQ(looker.GetBitState(), stored.LevelAt(next));
    }
    EXPECT_EQ(walked, edges);

    // With Advance by random amounts, counting what it crosses.
    TypeParam mover(Shared(stored.store));
    LevelModel model;
    model.mLevels = stored.levels;
    while (mover.GetSampleNumber() < stored.End()) {
        const auto samples = static_cast<uint32_t>(random() % 3 == 0 ? random() % 10000 : random() % 200);
        ASSERT_EQ(mover.Advance(samples), model.Advance(samples)) << model.mPosition;
        ASSERT_EQ(mover.GetSampleNumber(), model.mPosition);
        if (model.mPosition < stored.End()) {
            ASSERT_EQ(mover.GetBitState(), stored.LevelAt(model.mPosition));
        }
    }
}

TYPED_TEST(ChannelWalkTest, MovesOfFixedStepsMatchAPlainModelAcrossEveryBatchOfTransitionsFound) {
    // A transition at every sample but where a run of three interrupts them, over two chunks; the transitions are found
    // a few dozen at a time, so the steps cross from one batch into the next at every offset.
    StoredLevels stored;
    std::vector<uint64_t> runs(300, 1);
    runs[100] = runs[200] = 3;
    stored.Append(runs, 0);
    stored.Append(runs, 1);
    for (const uint32_t step : {1u, 2u, 3u, 63u, 64u, 65u}) {
        TypeParam channel(Shared(stored.store));
        LevelModel model;
        model.mLevels = stored.levels;
        while (model.mPosition < stored.End()) {
            ASSERT_EQ(channel.GetSampleOfNextEdge(), model.NextEdge()) << step << " from " << model.mPosition;
            ASSERT_EQ(channel.WouldAdvancingCauseTransition(step), model.mPosition + step >= model.NextEdge());
            ASSERT_EQ(channel.Advance(step), model.Advance(step)) << step << " to " << model.mPosition;
            ASSERT_EQ(channel.GetSampleNumber(), model.mPosition);
            if (model.mPosition < stored.End()) {
                ASSERT_EQ(channel.GetBitState(), stored.LevelAt(model.mPosition)) << step << " at " << model.mPosition;
            }
        }
    }
}

TYPED_TEST(ChannelWalkTest, AWalkThatReachedTheEndGoesOnWithDataAppendedLater) {
    std::mt19937_64 random(58);
    StoredLevels stored;
    stored.AppendRandom(random, 2);
    TypeParam channel(Shared(stored.store));
    for (int round = 0; round < 8; ++round) {
        const uint64_t start = channel.GetSampleNumber();
        std::vector<uint64_t> walked;
        while (channel.DoMoreTransitionsExistInCurrentData()) {
            channel.AdvanceToNextEdge();
            walked.push_back(channel.GetSampleNumber());
        }
        EXPECT_EQ(walked, stored.EdgesAfter(start)) << round;
        // Past the last transition the end stands for the next edge.
        EXPECT_EQ(channel.GetSampleOfNextEdge(), stored.End()) << round;
        if (round % 2 == 1) {
            // At the end of the stored data: nothing moves. A transition right at the end is then at the position
            // itself, not after it.
            channel.AdvanceToNextEdge();
            EXPECT_EQ(channel.GetSampleNumber(), stored.End()) << round;
            EXPECT_EQ(channel.Advance(10), 0u) << round;
            EXPECT_EQ(channel.GetBitState(), BitState::Low) << round;
        }
        // The next chunk starts at the level the data ended at, or at the other one (a transition right at the old
        // end, which a channel on its last transition still finds).
        stored.AppendRandom(random, 1);
    }
}

// The levels of the walk under appends and discards: a period that starts with ten packed elements of seven samples
// and goes on in runs of 1 to 9,000 samples, so that the stored chunks hold packed elements and run headers of one,
// two and three bytes. At every element boundary of the packed stretch, and where it ends, the level changes: a run
// may follow any packed element.
class WalkPattern {
public:
    static constexpr uint64_t kPackedElements = 10;
    static constexpr uint64_t kPackedSamples = 7 * kPackedElements;

    static const WalkPattern& Get() {
        static const WalkPattern pattern;
        return pattern;
    }

    uint64_t Period() const { return mLevels.size(); }
    bool Packed(uint64_t sample) const { return sample % Period() < kPackedSamples; }
    int Level(uint64_t sample) const { return mLevels[sample % Period()]; }
    ::BitState State(uint64_t sample) const { return Level(sample) == 1 ? BitState::High : BitState::Low; }
    bool IsEdge(uint64_t sample) const { return sample > 0 && Level(sample) != Level(sample - 1); }
    // The first sample after `sample` at another level.
    uint64_t NextEdge(uint64_t sample) const { return sample + mToNextEdge[sample % Period()]; }
    // The level changes at samples 1 to `sample`.
    uint64_t EdgesUpTo(uint64_t sample) const {
        return sample / Period() * mEdgesUpTo.back() + mEdgesUpTo[sample % Period()];
    }

    // The header byte of the packed element that starts at `sample`.
    uint8_t PackedByte(uint64_t sample) const {
        uint8_t byte = 0x80;
        for (uint64_t i = 0; i < 7; ++i) {
            byte |= static_cast<uint8_t>(Level(sample + i) << (6 - i));
        }
        return byte;
    }

private:
    WalkPattern() {
        // Each element's first sample differs from the previous one's last.
        const uint8_t packed[kPackedElements] = {0b1011001, 0b0100110, 0b1110100, 0b1001011, 0b0001110,
                                                 0b1010101, 0b0110010, 0b1100011, 0b0010100, 0b1101101};
        for (const uint8_t element : packed) {
            for (int bit = 6; bit >= 0; --bit) {
                mLevels.push_back((element >> bit) & 1);
            }
        }
        // The runs start at the level other than the last packed sample's and end at the level other than the first
        // one's; the period is a whole number of packed elements long.
        int level = 0;
        for (const uint64_t run : {3, 100, 1, 1000, 5, 9000, 6}) {
            mLevels.insert(mLevels.end(), run, level);
            level ^= 1;
        }
        const uint64_t period = mLevels.size();
        mToNextEdge.resize(period);
        for (uint64_t i = period; i-- > 0;) {
            const uint64_t next = i + 1;
            mToNextEdge[i] = mLevels[next % period] != mLevels[i] ? 1 : 1 + mToNextEdge[next % period];
        }
        mEdgesUpTo.resize(period + 1);
        for (uint64_t i = 1; i <= period; ++i) {
            mEdgesUpTo[i] = mEdgesUpTo[i - 1] + (mLevels[i % period] != mLevels[i - 1] ? 1 : 0);
        }
    }

    std::vector<int> mLevels;
    std::vector<uint64_t> mToNextEdge;
    std::vector<uint64_t> mEdgesUpTo; // for 0 to the period
};

// How the chunks of the walk were encoded.
struct EncodingTally {
    uint64_t packed = 0;
    uint64_t runHeaders[4] = {}; // by their size in bytes, up to three
};

// The chunk of the pattern's samples `first` to `end` - 1: a packed element wherever one of the packed stretch fits
// whole, runs elsewhere.
std::shared_ptr<Tervan::Graph::DigitalData> PatternChunk(uint64_t first, uint64_t end, EncodingTally& tally) {
    const WalkPattern& pattern = WalkPattern::Get();
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    for (uint64_t sample = first; sample < end;) {
        if (sample % 7 == 0 && sample + 7 <= end && pattern.Packed(sample)) {
            bytes->push_back(pattern.PackedByte(sample));
            ++tally.packed;
            sample += 7;
            continue;
        }
        // The level never stays the same across a packed element's boundary, so a run never covers one.
        const uint64_t runEnd = std::min(pattern.NextEdge(sample), end);
        const size_t size = bytes->size();
        Tervan::Digital::AppendRunLength(*bytes, runEnd - sample);
        ++tally.runHeaders[std::min<size_t>(bytes->size() - size, 3)];
        sample = runEnd;
    }
    Tervan::Digital::ByteArray array(bytes->data(), bytes->size(),
                                     [bytes](const uint8_t*, uint64_t) mutable { bytes.reset(); });
    return Tervan::Graph::DigitalData::FromSampleSequence(Tervan::Digital::SampleSequence::Create(
        std::move(array), pattern.Level(first) == 1 ? Levels::High : Levels::Low, 1'000'000, 1));
}

// The store's first retained sample after each discard, published once the discard is over, so that the walk can
// judge each refusal: the store drops whole chunks, so the sample asked for says little.
class DiscardLog {
public:
    template <typename Discard>
    void Record(const Discard& discard) {
        mBegun.fetch_add(1);
        mFirstRetained.store(discard());
        mFinished.fetch_add(1);
    }
    // Of the latest discard that has finished.
    uint64_t FirstRetained() const { return mFirstRetained.load(); }
    uint64_t Finished() const { return mFinished.load(); }
    // Once every discard begun by now has finished.
    uint64_t FirstRetainedAfterDiscardsBegun() const {
        const uint64_t begun = mBegun.load();
        while (mFinished.load() < begun) {
            std::this_thread::yield();
        }
        return mFirstRetained.load();
    }

private:
    std::atomic<uint64_t> mBegun{0};
    std::atomic<uint64_t> mFinished{0};
    std::atomic<uint64_t> mFirstRetained{0};
};

TYPED_TEST(ChannelWalkConcurrencyTest, AWalkSeesAppendsAndFailsOnlyOnDiscardedPositions) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "channel walk under appends and discards");
    const WalkPattern& pattern = WalkPattern::Get();
    constexpr uint64_t kSamples = 1000000;
    // How far the appender keeps ahead of the walk, so that both go on until the walk is done.
    constexpr uint64_t kLead = 30000;
    TestStore store;
    EncodingTally tally;
    // The first chunk before the walk starts.
    store.Collection().AddData(PatternChunk(0, 7, tally));
    std::atomic<bool> appending{true};
    std::atomic<uint64_t> walkedTo{0};
    DiscardLog discards;
    // Every few steps the walk waits for a discard, so that discards fall between its calls however the threads are
    // scheduled; the other steps race them.
    std::atomic<bool> discardWanted{false};
    std::latch started(3);

    std::thread appender([&] {
        std::mt19937_64 random(59);
        started.arrive_and_wait();
        for (uint64_t first = 7; first < kSamples;) {
            while (first > walkedTo.load() + kLead) {
                std::this_thread::yield();
            }
            const uint64_t size = random() % 4 == 0 ? 1 + random() % 12000 : 1 + random() % 500;
            const uint64_t end = std::min(first + size, kSamples);
            store.Collection().AddData(PatternChunk(first, end, tally));
            first = end;
        }
        appending = false;
    });
    std::thread discarder([&] {
        std::mt19937_64 random(60);
        const auto api = store.Api();
        started.arrive_and_wait();
        while (appending) {
            const auto samples = api->GetReader().GetSampleInterval();
            if (samples.mEnd - samples.mBegin > 5000 || discardWanted.exchange(false)) {
                // Often just past where the walk is, so that it meets discarded positions.
                const int64_t near =
                    static_cast<int64_t>(walkedTo.load() + random() % (random() % 2 == 0 ? 1000 : 12000));
                const int64_t target = std::max<int64_t>(
                    0, std::min(random() % 2 == 0 ? samples.mBegin + static_cast<int64_t>(random() % 3000) : near,
                                samples.mEnd - 2000));
                discards.Record([&] {
                    store.Collection().DiscardDataOlderThan(target);
                    return static_cast<uint64_t>(api->GetReader().GetSampleInterval().mBegin);
                });
            }
            std::this_thread::yield();
        }
    });

    auto channel = std::make_unique<TypeParam>(Shared(store));
    uint64_t refusals = 0;
    std::vector<uint64_t> walkedFromDiscarded; // positions a call walked from although the store had discarded them
    std::vector<uint64_t> refusedStored;       // positions refused although the store still held them
    // Calls `look` from the channel's position; it must fail when the store had discarded that position before.
    const auto call = [&](const auto& look) {
        const uint64_t retained = discards.FirstRetained();
        const uint64_t position = channel->GetSampleNumber();
        look();
        if (position < retained) {
            walkedFromDiscarded.push_back(position);
        }
    };
    // In a function of its own, so that a failed assertion still joins the threads.
    const auto walk = [&] {
        std::mt19937_64 random(61);
        started.arrive_and_wait();
        bool finished = false;
        for (uint64_t step = 0; !finished; ++step) {
            if (step % 4 == 0) {
                const uint64_t seen = discards.Finished();
                discardWanted = true;
                while (discards.Finished() == seen && appending) {
                    std::this_thread::yield();
                }
            }
            const bool allAppended = !appending;
            try {
                const uint64_t before = channel->GetSampleNumber();
                const uint64_t nextEdge = pattern.NextEdge(before);
                switch (random() % 3) {
                    case 0:
                        // Onto the next transition, or onto the end of the data stored before it.
                        call([&] { channel->AdvanceToNextEdge(); });
                        ASSERT_LE(channel->GetSampleNumber(), nextEdge);
                        break;
                    case 1: {
                        U64 edge = 0;
                        call([&] { edge = channel->GetSampleOfNextEdge(); });
                        ASSERT_LE(edge, nextEdge);
                        call([&] { channel->Advance(static_cast<U32>(edge - before)); });
                        ASSERT_LE(channel->GetSampleNumber(), nextEdge);
                        break;
                    }
                    default: {
                        const auto samples = static_cast<U32>(random() % 40);
                        U32 crossed = 0;
                        call([&] { crossed = channel->Advance(samples); });
                        const uint64_t after = channel->GetSampleNumber();
                        ASSERT_LE(after, before + samples);
                        // A transition at the final position counts, unless that position is the end of the data
                        // stored at the time (the sample there did not exist yet).
                        const uint64_t transitions = pattern.EdgesUpTo(after) - pattern.EdgesUpTo(before);
                        ASSERT_TRUE(crossed == transitions || (pattern.IsEdge(after) && crossed + 1 == transitions))
                            << before << " -> " << after << ": " << crossed;
                        break;
                    }
                }
                ASSERT_GE(channel->GetSampleNumber(), before);
                bool more = false;
                call([&] { more = channel->DoMoreTransitionsExistInCurrentData(); });
                if (more) {
                    // The level of the position, which is stored: read after a move of no samples, or directly
                    // (from what the last move saw, or from the store when it saw no further).
                    if (random() % 2 == 0) {
                        call([&] { channel->Advance(0); });
                    }
                    const uint64_t position = channel->GetSampleNumber();
                    ASSERT_EQ(channel->GetBitState(), pattern.State(position)) << position;
                    U64 edge = 0;
                    call([&] { edge = channel->GetSampleOfNextEdge(); });
                    ASSERT_EQ(edge, pattern.NextEdge(position)) << position;
                } else if (allAppended) {
                    finished = true;
                }
            } catch (const std::range_error& error) {
                ASSERT_STREQ(error.what(), "Out of range");
                // A refused call changed nothing: the channel is still at the refused position.
                const uint64_t refused = channel->GetSampleNumber();
                if (refused >= discards.FirstRetainedAfterDiscardsBegun()) {
                    refusedStored.push_back(refused);
                }
                ++refusals;
                // A new channel starts at the oldest sample stored.
                channel = std::make_unique<TypeParam>(Shared(store));
            }
            walkedTo = channel->GetSampleNumber();
        }
    };
    walk();
    appending = false;
    walkedTo = kSamples; // an appender still waiting goes on
    appender.join();
    discarder.join();

    EXPECT_THAT(walkedFromDiscarded, ::testing::IsEmpty());
    EXPECT_THAT(refusedStored, ::testing::IsEmpty());
    EXPECT_GT(refusals, 0u) << "the walk never met a discarded position";
    uint64_t lastEdge = kSamples - 1;
    while (!pattern.IsEdge(lastEdge)) {
        --lastEdge;
    }
    EXPECT_EQ(channel->GetSampleOfNextEdge(), kSamples);
    EXPECT_GE(channel->GetSampleNumber(), lastEdge);
    // The chunks held every kind of element.
    EXPECT_GT(tally.packed, 0u);
    EXPECT_GT(tally.runHeaders[1], 0u);
    EXPECT_GT(tally.runHeaders[2], 0u);
    EXPECT_GT(tally.runHeaders[3], 0u);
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
