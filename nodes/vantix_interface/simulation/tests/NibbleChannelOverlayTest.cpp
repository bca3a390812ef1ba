/*
 * Runs ModifyFakeData on small buffers, reads one channel back with Levels and compares it with
 * the transition list passed in. Two samples share a byte: the even one lies in the low four bits,
 * the odd one in the high four, and the channel number picks the bit. The cursor, passed by
 * reference, counts the transitions already consumed, so its parity and the initial state together
 * give the level at a buffer's start.
 */
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/simulation/NibbleChannelOverlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<U8>;

// The level of `channel` at each of `count` samples of a buffer written with `step`.
std::vector<int> Levels(const Bytes& buffer, U32 step, U32 count, U32 channel) {
    std::vector<int> levels;
    for (U32 i = 0; i < count; ++i) {
        // Sample 3 of channel 1 is bit 5 of byte 1 with step 1, and bit 5 of byte 2 with step 2.
        // The index is not checked, so the buffer must reach the last sample's byte.
        const U8 byte = buffer[(i / 2) * step];
        levels.push_back((byte >> (channel + ((i & 1) != 0 ? 4 : 0))) & 1);
    }
    return levels;
}

std::vector<int> Constant(int level, size_t count) {
    return std::vector<int>(count, level);
}

TEST(NibbleChannelOverlayTest, TransitionsAtTheDescriptorRateLandOnTheCapturesSamples) {
    // A descriptor at 1 MHz on a 12 MHz capture: its transition at sample 10 is device sample 120.
    const SimulatedTransitionList transitions{10, 15};
    Bytes buffer(128, 0);
    U64 cursor = 0;
    // 256 samples at two per byte fill the 128 bytes. The factor 12 turns transitions 10 and 15
    // into samples 120 and 180.
    ModifyFakeData(1, buffer.data(), 256, 0, 12, 1, BitState::Low, transitions, cursor);
    const std::vector<int> levels = Levels(buffer, 1, 256, 1);
    for (U32 s = 0; s < 256; ++s) {
        EXPECT_EQ(levels[s], s >= 120 && s < 180 ? 1 : 0) << s;
    }
    EXPECT_EQ(cursor, 2u);
    // Only the channel's two bits are touched.
    for (const U8 byte : buffer) {
        // Channel 1 owns bits 1 and 5, which make up the mask 0x22.
        EXPECT_EQ(byte & ~0x22, 0);
    }
}

TEST(NibbleChannelOverlayTest, WithTheAnalogInputOnlyTheDigitalBytesAreWritten) {
    const SimulatedTransitionList transitions{3};
    // The fill has bit 3 set and bit 7 clear, so channel 3 has to be raised at sample 1 and
    // lowered at sample 4 to match.
    Bytes buffer(16, 0x5A);
    U64 cursor = 0;
    ModifyFakeData(2, buffer.data(), 8, 0, 1, 3, BitState::High, transitions, cursor);
    EXPECT_EQ(Levels(buffer, 2, 8, 3), (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0}));
    for (size_t i = 1; i < buffer.size(); i += 2) {
        EXPECT_EQ(buffer[i], 0x5A) << "analog byte " << i;
    }
    for (size_t i = 8; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0x5A) << "past the samples asked for";
    }
}

TEST(NibbleChannelOverlayTest, AnEmptyListKeepsTheInitialLevelAndAnOddCursorInvertsIt) {
    const SimulatedTransitionList none;
    for (const auto& [initial, cursorStart, expected] :
         std::vector<std::tuple<BitState, U64, int>>{{BitState::Low, 0, 0}, {BitState::High, 0, 1}}) {
        Bytes buffer(8, 0);
        U64 cursor = cursorStart;
        ModifyFakeData(1, buffer.data(), 16, 64, 1, 0, initial, none, cursor);
        EXPECT_EQ(Levels(buffer, 1, 16, 0), Constant(expected, 16));
    }
    // After an odd number of transitions behind the buffer the level is the inverse of the initial one.
    const SimulatedTransitionList three{1, 2, 3};
    Bytes buffer(8, 0);
    U64 cursor = 3;
    // All three transitions precede sample 64, yet no exception is expected, because the cursor
    // already stands at the list's end.
    ModifyFakeData(1, buffer.data(), 16, 64, 1, 0, BitState::Low, three, cursor);
    EXPECT_EQ(Levels(buffer, 1, 16, 0), Constant(1, 16));
}

TEST(NibbleChannelOverlayTest, TheCursorCarriesTheChannelFromBufferToBuffer) {
    const SimulatedTransitionList transitions{5, 17, 18, 40};
    std::vector<int> levels;
    // Declared outside the loop to survive each buffer: it is 1 after the first and 3 after the
    // second, both odd, so samples 16 and 32 start high.
    U64 cursor = 0;
    for (U64 start = 0; start < 48; start += 16) {
        Bytes buffer(8, 0);
        ModifyFakeData(1, buffer.data(), 16, start, 1, 2, BitState::Low, transitions, cursor);
        const std::vector<int> part = Levels(buffer, 1, 16, 2);
        levels.insert(levels.end(), part.begin(), part.end());
    }
    for (U32 s = 0; s < 48; ++s) {
        const int expected = (s >= 5 && s < 17) || (s >= 18 && s < 40) ? 1 : 0;
        EXPECT_EQ(levels[s], expected) << s;
    }
    EXPECT_EQ(cursor, 4u);
}

TEST(NibbleChannelOverlayTest, RepeatedTransitionsAreConsumedTogether) {
    const SimulatedTransitionList transitions{4, 4, 4, 9};
    Bytes buffer(8, 0);
    U64 cursor = 0;
    ModifyFakeData(1, buffer.data(), 16, 0, 1, 0, BitState::Low, transitions, cursor);
    // Three toggles at sample 4 amount to one inversion, low to high, and the one at 9 returns to
    // low. The cursor still counts all four.
    std::vector<int> expected(16, 0);
    for (U32 s = 4; s < 9; ++s) {
        expected[s] = 1;
    }
    EXPECT_EQ(Levels(buffer, 1, 16, 0), expected);
    EXPECT_EQ(cursor, 4u);
}

TEST(NibbleChannelOverlayTest, ACursorLeftBehindSkipsToTheBufferOrFailsWhenTheGeneratorFellBehind) {
    // Transitions the cursor has not reached lie behind the buffer, but the list goes on past it.
    const SimulatedTransitionList ahead{1, 2, 150};
    Bytes buffer(64, 0);
    U64 cursor = 0;
    // The two skipped transitions cancel out, so the buffer starts high and falls at index 50,
    // which is sample 150.
    ModifyFakeData(1, buffer.data(), 128, 100, 1, 0, BitState::High, ahead, cursor);
    const std::vector<int> levels = Levels(buffer, 1, 128, 0);
    for (U32 i = 0; i < 128; ++i) {
        EXPECT_EQ(levels[i], 100 + i < 150 ? 1 : 0) << i;
    }
    EXPECT_EQ(cursor, 3u);

    // Every transition lies behind the buffer: the generator did not deliver up to it.
    const SimulatedTransitionList behind{1, 2};
    Bytes untouched(64, 0xA5);
    U64 stale = 0;
    try {
        ModifyFakeData(1, untouched.data(), 128, 100, 1, 0, BitState::Low, behind, stale);
        ADD_FAILURE() << "accepted";
    } catch (const RecoverableException& error) {
        EXPECT_STREQ(error.what(),
                     "Recoverable Exception: A protocol analyzer has failed at producing enough fake data.");
    }
    // The failure must leave both the samples and the cursor as they were.
    EXPECT_EQ(untouched, Bytes(64, 0xA5));
    EXPECT_EQ(stale, 0u);
}

} // namespace
