// Channels made a block per channel at a time against the same channels asked one word at a time in stream order.
#include "vantix_interface/simulation/FakeDigitalWords.h"
#include "vantix_interface/simulation/SimulationRandom.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

U16 TurnedRound(U32 word) {
    U16 turned = 0;
    for (int bit = 0; bit < 16; ++bit) {
        turned |= static_cast<U16>(((word >> (15 - bit)) & 1) << bit);
    }
    return turned;
}

// Every `gap`-th sample from `first` on, up to `end`.
SimulatedTransitionList EveryNth(U64 first, U64 gap, U64 end) {
    SimulatedTransitionList list;
    for (U64 sample = first; sample < end; sample += gap) {
        list.push_back(sample);
    }
    return list;
}

struct Window {
    size_t mUnits;
    // Stream units, counted from the window's start, that MakeUntil is called with before the window's end.
    std::vector<U64> mStops;
};

// Random channels share their thread's random source, so which flip each gets depends on the order of their draws:
// the blocks must draw as the stream order does, across windows and stops that cut cycles anywhere.
TEST(FakeDigitalWordsTest, BlocksGiveEveryChannelTheWordsOfTheStreamOrder) {
    const SimulatedTransitionList dense = EveryNth(3, 7, 2'000'000);
    const SimulatedTransitionList sparse = EveryNth(100, 9'001, 2'000'000);
    const std::vector<Window> windows{{1, {}}, {37, {5, 6, 70}}, {4'000, {1, 9'999}}, {3, {4}}, {6'000, {12'345}}};
    for (const U32 wordsPerUnit : {1u, 2u}) {
        for (const std::vector<const SimulatedTransitionList*>& lists :
             {std::vector<const SimulatedTransitionList*>{nullptr, nullptr, nullptr},
              std::vector<const SimulatedTransitionList*>{nullptr, &dense, nullptr, &sparse, nullptr},
              std::vector<const SimulatedTransitionList*>{&dense}}) {
            SCOPED_TRACE(testing::Message() << wordsPerUnit << " words per unit, " << lists.size() << " channels");
            const size_t channels = lists.size();
            const auto makeChannels = [&] {
                std::vector<FakeDigitalChannel> made;
                for (size_t k = 0; k < channels; ++k) {
                    made.emplace_back(static_cast<U32>(k), 1'000'000);
                    made.back().SetTransitions(lists[k]);
                }
                return made;
            };
            size_t units = 0;
            for (const Window& window : windows) {
                units += window.mUnits;
            }

            std::vector<FakeDigitalChannel> oneByOne = makeChannels();
            std::vector<std::vector<U16>> expected(channels);
            SeedSimulationRandom(2024);
            for (size_t unit = 0; unit < units; ++unit) {
                for (size_t k = 0; k < channels; ++k) {
                    for (U32 w = 0; w < wordsPerUnit; ++w) {
                        expected[k].push_back(TurnedRound(oneByOne[k].GetNextWord()));
                    }
                }
            }

            std::vector<FakeDigitalChannel> inBlocks = makeChannels();
            FakeDigitalWords words(inBlocks, wordsPerUnit);
            std::vector<std::vector<U16>> made(channels);
            SeedSimulationRandom(2024);
            U64 firstUnit = 0;
            for (const Window& window : windows) {
                words.StartWindow(firstUnit, window.mUnits);
                for (const U64 stop : window.mStops) {
                    if (stop < window.mUnits * channels) {
                        words.MakeUntil(firstUnit * channels + stop);
                    }
                }
                words.MakeUntil((firstUnit + window.mUnits) * channels);
                for (size_t k = 0; k < channels; ++k) {
                    made[k].insert(made[k].end(), words.Words()[k], words.Words()[k] + window.mUnits * wordsPerUnit);
                }
                firstUnit += window.mUnits;
            }
            for (size_t k = 0; k < channels; ++k) {
                EXPECT_EQ(made[k], expected[k]) << "channel " << k;
            }
        }
    }
}

} // namespace
