/*
 * Pins the CRC-8 used for the firmware comparison to known values and checks that piecewise
 * updates give the same result.
 */
#include "vantix_interface/usb/Crc8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc8Test, MatchesTheCheckValueAndKnownAnswers) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc8::Compute(reinterpret_cast<const U8*>(check.data()), 9), 0x37);
    const U8 one = 0x01;
    EXPECT_EQ(Crc8::Compute(&one, 1), 0x1D); // the polynomial itself
    EXPECT_EQ(Crc8::Compute(nullptr, 0), 0x00);
    // The top bit leaves on the first of eight shifts and brings in 0x1D; the other seven give 3A,
    // 74, E8, CD, 87, 13, 26.
    const U8 high = 0x80;
    EXPECT_EQ(Crc8::Compute(&high, 1), 0x26);
}

TEST(Crc8Test, TheIncrementalFormAgreesWithOneCall) {
    const std::string text = "The firmware computes this over its RAM.";
    const auto* bytes = reinterpret_cast<const U8*>(text.data());
    Crc8 crc;
    crc.Update(bytes, 10);
    for (size_t i = 10; i < text.size(); ++i) {
        crc.Update(bytes[i]);
    }
    EXPECT_EQ(crc.GetValue(), Crc8::Compute(bytes, static_cast<U32>(text.size())));
    crc.Reset();
    EXPECT_EQ(crc.GetValue(), 0);
}

} // namespace
