/*
 * Checks a simulated digital channel that gives 16 samples per word, toggling at the sample
 * numbers of a list or, without a list, at random distances. Each word moves the channel's
 * position on by 16 samples, so the expected values depend on the calls before. GetNextWord puts
 * the earliest sample into bit 15, the block call into bit 0. The channel reads the caller's list
 * through a pointer and so sees transitions appended between calls. Random flips come from a
 * source outside the channel, so a test that compares two runs seeds it before each.
 */
#include "vantix_interface/simulation/FakeDigitalChannel.h"
#include "vantix_interface/simulation/SimulationRandom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace {

// The samples of `words` words, earliest first.
std::vector<int> Samples(FakeDigitalChannel& channel, int words) {
    std::vector<int> samples;
    for (int w = 0; w < words; ++w) {
        const U32 word = channel.GetNextWord();
        // The samples are in the low 16 bits; the upper half, which is set in a constant high
        // word, is left out.
        for (int bit = 15; bit >= 0; --bit) {
            samples.push_back((word >> bit) & 1);
        }
    }
    return samples;
}

// The level of every sample from 0 on, starting at `initial` and toggling at each listed sample.
std::vector<int> Expected(int initial, const std::vector<U64>& flips, size_t count) {
    std::vector<int> samples(count);
    int level = initial;
    size_t next = 0;
    for (size_t s = 0; s < count; ++s) {
        // A loop and not a single test, because several transitions can be due at one sample: two
        // equal numbers cancel out. A transition already counts at its own sample.
        while (next < flips.size() && flips[next] <= s) {
            level ^= 1;
            ++next;
        }
        samples[s] = level;
    }
    return samples;
}

TEST(FakeDigitalChannelTest, WordsFollowTheTransitionListEarliestSampleInBitFifteen) {
    // The lists aim at word edges: 15 and 47 are the last samples of a word, 0, 16 and 32 the
    // first. With 100, six constant words come before the flip; the empty list gives eight.
    const struct {
        int mInitial;
        SimulatedTransitionList mList;
    } cases[] = {
        {0, {3, 4, 20, 47}}, {1, {0, 31, 32, 33}}, {0, {15, 16}}, {1, {}}, {0, {100}},
    };
    for (const auto& c : cases) {
        FakeDigitalChannel channel(2, 1'000'000);
        channel.SetTransitions(&c.mList);
        channel.SetBitState(c.mInitial == 1 ? BitState::High : BitState::Low);
        const std::vector<U64> flips(c.mList.begin(), c.mList.end());
        EXPECT_EQ(Samples(channel, 8), Expected(c.mInitial, flips, 128)) << c.mList.size();
    }
}

TEST(FakeDigitalChannelTest, AFlipAtSampleZeroShowsInTheFirstBitAndConstantWordsAreAllOnesOrZero) {
    const SimulatedTransitionList atZero{0};
    FakeDigitalChannel channel(0, 1'000'000);
    channel.SetTransitions(&atZero);
    // A word with a flip in it has its upper half clear, while a constant high word fills all 32
    // bits, so the two differ as U32 though their 16 samples are the same.
    EXPECT_EQ(channel.GetNextWord(), 0xFFFFu);
    EXPECT_EQ(channel.GetNextWord(), 0xFFFF'FFFFu) << "a word that stays high has all 32 bits set";

    const SimulatedTransitionList none;
    FakeDigitalChannel low(1, 1'000'000);
    low.SetTransitions(&none);
    EXPECT_EQ(low.GetNextWord(), 0u);
}

TEST(FakeDigitalChannelTest, AnEndedListKeepsItsLastLevelAndPicksUpLaterTransitions) {
    SimulatedTransitionList list{5};
    FakeDigitalChannel channel(0, 1'000'000);
    channel.SetTransitions(&list);
    // Samples 0 to 4 are low, which clears the top five bits: 0x07FF.
    EXPECT_EQ(channel.GetNextWord(), 0x07FFu);
    EXPECT_EQ(channel.GetNextWord(), 0xFFFF'FFFFu);
    // The channel has already passed the end of its list here, and must still look for new entries
    // on the next call.
    list.push_back(40);
    list.push_back(41);
    // Samples 32 to 47: low from 40, high again from 41.
    EXPECT_EQ(channel.GetNextWord(), 0xFF7Fu);
}

TEST(FakeDigitalChannelTest, DueTransitionsThatRepeatOrLieBehindAreConsumedInsteadOfFreezingTheChannel) {
    // A repeated sample number toggles twice at once; one behind the position takes effect at the next sample.
    SimulatedTransitionList list{4, 4, 8};
    FakeDigitalChannel channel(0, 1'000'000);
    channel.SetTransitions(&list);
    EXPECT_EQ(channel.GetNextWord(), 0x00FFu) << "high from 8 only";
    // Samples 0 to 15 are done, so the flip for 3 applies at 16. Samples 16 to 19 are low and
    // clear the top four bits, then 20 turns the channel high: 0x0FFF.
    list.push_back(3); // late: behind samples already produced
    list.push_back(20);
    // Low again at sample 16 (the late one), high at 20.
    EXPECT_EQ(channel.GetNextWord(), 0x0FFFu);
    // Samples 32 to 47 stay high; in the word after that, 48 to 55 are high and the rest low,
    // 0xFF00.
    list.push_back(56);
    EXPECT_EQ(channel.GetNextWord(), 0xFFFF'FFFFu);
    EXPECT_EQ(channel.GetNextWord(), 0xFF00u) << "the channel goes on following its list";
}

TEST(FakeDigitalChannelTest, RandomFlipsComeTwoToThirtyTwoThousandSevenHundredSixtyEightSamplesApart) {
    // No seed is set, so the limits must hold for whatever numbers the source gives.
    for (int run = 0; run < 20; ++run) {
        FakeDigitalChannel channel(0, 1'000'000);
        // 6,000 words are 96,000 samples, almost three times the longest distance, so a run
        // without a flip would be an error.
        const std::vector<int> samples = Samples(channel, 6'000);
        size_t last = 0;
        bool first = true;
        int level = samples[0];
        EXPECT_EQ(level, 0) << "no flip before sample 2";
        for (size_t s = 1; s < samples.size(); ++s) {
            if (samples[s] != level) {
                // The first distance counts from sample 0, so the first flip has to keep the same
                // limits as the later ones.
                const size_t gap = s - last;
                EXPECT_GE(gap, 2u);
                EXPECT_LE(gap, 32'768u);
                last = s;
                level = samples[s];
                first = false;
            }
        }
        EXPECT_FALSE(first) << "96,000 samples see at least one flip";
    }
}

// A word with its samples turned round, the earliest into bit 0.
U16 TimeOrder(U32 word) {
    // For example 0x07FF, low for five samples and then high, becomes 0xFFE0.
    U16 turned = 0;
    for (int bit = 0; bit < 16; ++bit) {
        turned |= static_cast<U16>(((word >> (15 - bit)) & 1) << bit);
    }
    return turned;
}

// Words made in blocks of uneven lengths are the words made one at a time, turned round: with a list that grows between
// blocks (repeated and late transitions among them), and with random flips from the same seed.
TEST(FakeDigitalChannelTest, WordsInBlocksAreTheWordsOneAtATimeInTimeOrder) {
    constexpr std::array<size_t, 6> kBlocks{1, 7, 300, 2, 1'000, 64};
    const struct {
        const char* mName;
        bool mRandom;
        SimulatedTransitionList mStart;
        // Appended to the list after each block.
        std::vector<SimulatedTransitionList> mGrowth;
    } cases[] = {
        {"dense list", false, {0, 1, 2, 17, 18, 40, 41, 42, 43, 100, 101, 5'000}, {}},
        {"list that grows, late and repeated", false, {30}, {{40, 40, 2'000}, {}, {10, 6'000, 6'001}, {9'000}, {}}},
        {"empty list", false, {}, {{}, {5'555}}},
        {"random flips", true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Each channel has its own copy of the list because the first run is finished before the
        // second starts: on a shared list the second channel would see the later transitions from
        // its beginning.
        SimulatedTransitionList oneList = c.mStart;
        SimulatedTransitionList blockList = c.mStart;
        FakeDigitalChannel one(0, 1'000'000);
        FakeDigitalChannel blocks(0, 1'000'000);
        // A channel without a list flips at random, whereas one with an empty list keeps its
        // level.
        if (!c.mRandom) {
            one.SetTransitions(&oneList);
            blocks.SetTransitions(&blockList);
        }
        std::vector<U16> expected;
        // Both runs start from the same seed and do not overlap, so each draws the same numbers
        // for its flips.
        SeedSimulationRandom(99);
        for (size_t b = 0; b < kBlocks.size(); ++b) {
            for (size_t w = 0; w < kBlocks[b]; ++w) {
                expected.push_back(TimeOrder(one.GetNextWord()));
            }
            // Both runs grow their list after the same number of words, which matters for late
            // entries: in the second case the 10 arrives after 308 words and so takes effect at
            // sample 4,928.
            if (b < c.mGrowth.size()) {
                oneList.insert(oneList.end(), c.mGrowth[b].begin(), c.mGrowth[b].end());
            }
        }
        std::vector<U16> made;
        SeedSimulationRandom(99);
        for (size_t b = 0; b < kBlocks.size(); ++b) {
            std::vector<U16> block(kBlocks[b]);
            blocks.GetNextWordsInTimeOrder(block.data(), block.size());
            made.insert(made.end(), block.begin(), block.end());
            if (b < c.mGrowth.size()) {
                blockList.insert(blockList.end(), c.mGrowth[b].begin(), c.mGrowth[b].end());
            }
        }
        EXPECT_EQ(made, expected);
    }
}

// In random mode the words before the one with the next flip are constant and draw nothing; a list draws nothing.
TEST(FakeDigitalChannelTest, WordsBeforeARandomDrawAreConstant) {
    const SimulatedTransitionList list{3};
    FakeDigitalChannel listed(0, 1'000'000);
    listed.SetTransitions(&list);
    // A channel with a list has no draw ahead, which the largest U64 expresses.
    EXPECT_EQ(listed.WordsBeforeRandomDraw(), std::numeric_limits<U64>::max());

    FakeDigitalChannel random(0, 1'000'000);
    EXPECT_EQ(random.WordsBeforeRandomDraw(), 0u) << "the first word draws the first flip";
    SeedSimulationRandom(5);
    for (U32 turn = 0; turn < 50; ++turn) {
        U16 word = 0;
        // This one word makes the draw that is due, after which the channel knows its next flip
        // and can tell how many constant words come first.
        random.GetNextWordsInTimeOrder(&word, 1);
        // The count can be 0, as flips may be two samples apart; the block call then gets a length
        // of 0 and must change nothing.
        std::vector<U16> quiet(random.WordsBeforeRandomDraw());
        SeedSimulationRandom(1'000 + turn);
        random.GetNextWordsInTimeOrder(quiet.data(), quiet.size());
        for (const U16 constant : quiet) {
            EXPECT_TRUE(constant == 0 || constant == 0xFFFF);
        }
        // Had the constant words drawn a number, this would be a later number of the sequence and
        // not the first one after the seed, which the reseeding below gives again for comparison.
        const U32 next = SimulationRandomNumber();
        SeedSimulationRandom(1'000 + turn);
        EXPECT_EQ(next, SimulationRandomNumber()) << "no number was drawn";
    }
}

TEST(FakeDigitalChannelTest, TheChannelKeepsItsIndexAndRateForItsOwner) {
    FakeDigitalChannel channel(12, 80'000'000);
    EXPECT_EQ(channel.GetChannel(), 12u);
    EXPECT_EQ(channel.GetSampleRate(), 80'000'000u);
}

} // namespace
