#include "vantix_interface/simulation/FakeDigitalChannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// The samples of `words` words, earliest first.
std::vector<int> Samples(FakeDigitalChannel& channel, int words) {
    std::vector<int> samples;
    for (int w = 0; w < words; ++w) {
        const U32 word = channel.GetNextWord();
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
        while (next < flips.size() && flips[next] <= s) {
            level ^= 1;
            ++next;
        }
        samples[s] = level;
    }
    return samples;
}

TEST(FakeDigitalChannelTest, WordsFollowTheTransitionListEarliestSampleInBitFifteen) {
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
    EXPECT_EQ(channel.GetNextWord(), 0x07FFu);
    EXPECT_EQ(channel.GetNextWord(), 0xFFFF'FFFFu);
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
    list.push_back(3); // late: behind samples already produced
    list.push_back(20);
    // Low again at sample 16 (the late one), high at 20.
    EXPECT_EQ(channel.GetNextWord(), 0x0FFFu);
    list.push_back(56);
    EXPECT_EQ(channel.GetNextWord(), 0xFFFF'FFFFu);
    EXPECT_EQ(channel.GetNextWord(), 0xFF00u) << "the channel goes on following its list";
}

TEST(FakeDigitalChannelTest, RandomFlipsComeTwoToThirtyTwoThousandSevenHundredSixtyEightSamplesApart) {
    for (int run = 0; run < 20; ++run) {
        FakeDigitalChannel channel(0, 1'000'000);
        const std::vector<int> samples = Samples(channel, 6'000);
        size_t last = 0;
        bool first = true;
        int level = samples[0];
        EXPECT_EQ(level, 0) << "no flip before sample 2";
        for (size_t s = 1; s < samples.size(); ++s) {
            if (samples[s] != level) {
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

TEST(FakeDigitalChannelTest, TheChannelKeepsItsIndexAndRateForItsOwner) {
    FakeDigitalChannel channel(12, 80'000'000);
    EXPECT_EQ(channel.GetChannel(), 12u);
    EXPECT_EQ(channel.GetSampleRate(), 80'000'000u);
}

} // namespace
