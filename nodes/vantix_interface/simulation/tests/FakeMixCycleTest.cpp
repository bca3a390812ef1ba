#include "vantix_interface/simulation/FakeMixCycle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Two cycles of 32-bit words: per cycle two turns of one unit per digital channel (two channels), then one group of
// eight samples per analog channel (two channels). Units are two 16-bit words, the earlier first; a group's samples
// are packed 12 bits each from the lowest bit, little-endian.
TEST(FakeMixCycleTest, CyclesInterleaveUnitsThenPackedGroups) {
    const FakeMixCycle cycle(2, 2, 2, 1, 32);
    EXPECT_EQ(cycle.Bytes(), 2u * 2u * 4u + 2u * 12u);
    EXPECT_EQ(cycle.UnitsPerCycle(), 4u);
    EXPECT_EQ(cycle.SamplesPerChannel(), 8u);

    // Channel k's words: unit u of cycle c holds 0xKCU0 and 0xKCU1.
    std::vector<std::vector<U16>> digital(2);
    for (U16 k = 0; k < 2; ++k) {
        for (U16 c = 0; c < 2; ++c) {
            for (U16 u = 0; u < 2; ++u) {
                digital[k].push_back(static_cast<U16>(k << 12 | c << 8 | u << 4));
                digital[k].push_back(static_cast<U16>(k << 12 | c << 8 | u << 4 | 1));
            }
        }
    }
    // Analog channel 0 counts up from 1; channel 1 counts down from -1, whose low 12 bits are sent.
    std::vector<std::vector<S16>> analog(2);
    for (S16 s = 0; s < 16; ++s) {
        analog[0].push_back(static_cast<S16>(s + 1));
        analog[1].push_back(static_cast<S16>(-1 - s));
    }
    const U16* digitalPointers[] = {digital[0].data(), digital[1].data()};
    const S16* analogPointers[] = {analog[0].data(), analog[1].data()};
    std::vector<U8> out(2 * cycle.Bytes(), 0xEE);
    cycle.Write(out.data(), 2, digitalPointers, analogPointers);

    const std::vector<U8> firstCycle{
        // turn 0: channel 0 unit 0, channel 1 unit 0; turn 1: the same with unit 1
        0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x01, 0x10, 0x10, 0x00, 0x11, 0x00, 0x10, 0x10, 0x11, 0x10,
        // analog channel 0: samples 1 to 8
        0x01, 0x20, 0x00, 0x03, 0x40, 0x00, 0x05, 0x60, 0x00, 0x07, 0x80, 0x00,
        // analog channel 1: samples -1 to -8 as 12-bit codes 0xFFF to 0xFF8
        0xFF, 0xEF, 0xFF, 0xFD, 0xCF, 0xFF, 0xFB, 0xAF, 0xFF, 0xF9, 0x8F, 0xFF};
    EXPECT_EQ(std::vector<U8>(out.begin(), out.begin() + cycle.Bytes()), firstCycle);
    // The second cycle's first unit, and its first analog sample (9).
    EXPECT_EQ(out[cycle.Bytes()], 0x00);
    EXPECT_EQ(out[cycle.Bytes() + 1], 0x01);
    EXPECT_EQ(out[cycle.Bytes() + 16], 0x09);
}

// 16-bit words: groups of four samples in six bytes.
TEST(FakeMixCycleTest, NarrowWordsPackFourSamplesInSixBytes) {
    const FakeMixCycle cycle(1, 1, 1, 2, 16);
    EXPECT_EQ(cycle.Bytes(), 2u + 2u * 6u);
    const std::vector<U16> digital{0xABCD};
    const std::vector<S16> analog{0x123, 0x456, 0x789, -0x800, 0, 0x7FF, 1, 2};
    const U16* digitalPointers[] = {digital.data()};
    const S16* analogPointers[] = {analog.data()};
    std::vector<U8> out(cycle.Bytes());
    cycle.Write(out.data(), 1, digitalPointers, analogPointers);
    EXPECT_EQ(out,
              (std::vector<U8>{0xCD, 0xAB, 0x23, 0x61, 0x45, 0x89, 0x07, 0x80, 0x00, 0xF0, 0x7F, 0x01, 0x20, 0x00}));
}

// Which digital units start at or before an offset of the cycle: the ones a buffer's end leaves in that buffer.
TEST(FakeMixCycleTest, UnitsStartingByAnOffsetCountWholeUnitStarts) {
    const FakeMixCycle wide(3, 2, 1, 1, 32);
    const struct {
        U32 mOffset;
        U32 mUnits;
    } cases[] = {{0, 1}, {3, 1}, {4, 2}, {19, 5}, {20, 6}, {23, 6}, {500, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(wide.UnitsStartingBy(c.mOffset), c.mUnits) << "offset " << c.mOffset;
    }
    const FakeMixCycle analogOnly(0, 0, 4, 1, 32);
    EXPECT_EQ(analogOnly.UnitsStartingBy(0), 0u);
}

} // namespace
