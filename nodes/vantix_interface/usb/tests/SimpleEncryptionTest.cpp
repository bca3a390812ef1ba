/*
 * Pins the exact bytes that the two scrambling schemes put on the bus. Vantix and Vantix16 use the
 * chain scheme, which keeps the length and ignores the seed. The other models tested here use the
 * seeded scheme: a write gains a control byte in front, is XORed with the current seed, and then
 * the seed steps, while a read is undone with the current seed and steps it too. Host and device
 * must therefore make the same transfers in the same order, or their seeds part. Download data to
 * an FX2 are the exception: they go plain and leave the seed alone.
 */
#include "support/ChildProcess.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/SimpleEncryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

// Known answers worked out by hand from the algorithm with the placeholder constants, so that a mistake made alike on
// both sides of the bus (which round trips cannot see) still shows.

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<U8>;

TEST(ChainSchemeTest, EncodesKnownAnswersAndRestartsForEveryBuffer) {
    const struct {
        Bytes mPlain;
        Bytes mWire;
    } cases[] = {
        {{0x00, 0x01, 0x7D, 0xFF, 0x00}, {0x71, 0x38, 0x68, 0xCA, 0xA5}},
        {{0x01, 0x01}, {0x44, 0x68}},
        {{}, {}},
    };
    // The output depends on the bytes before: 0x01 becomes 0x44 at the start, 0x38 after 0x00 and
    // 0x68 after another 0x01. The empty buffer must pass through both calls unchanged.
    for (const auto& c : cases) {
        Bytes buffer = c.mPlain;
        ChainEncode(buffer.data(), static_cast<U32>(buffer.size()));
        EXPECT_EQ(buffer, c.mWire);
        ChainDecode(buffer.data(), static_cast<U32>(buffer.size()));
        EXPECT_EQ(buffer, c.mPlain);
    }
}

TEST(ChainSchemeTest, DecodingUndoesEncodingForAnyBuffer) {
    // A fixed generator seed gives the same 200 buffers on every run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 299, so an empty buffer is within the range.
        Bytes plain(random() % 300);
        for (U8& byte : plain) {
            byte = static_cast<U8>(random());
        }
        Bytes buffer = plain;
        ChainEncode(buffer.data(), static_cast<U32>(buffer.size()));
        ChainDecode(buffer.data(), static_cast<U32>(buffer.size()));
        ASSERT_EQ(buffer, plain);
    }
}

TEST(ChainSchemeTest, WritesAndReadsKeepTheLengthAndTheSeed) {
    for (const DeviceType type : {DeviceType::Vantix, DeviceType::Vantix16}) {
        U32 seed = 0x12345678;
        const Bytes command{0x00, 0x01, 0x7D, 0xFF, 0x00};
        // Five bytes in, five bytes out, even with the firmware download argument set: this scheme
        // has no control byte to carry the flag.
        EXPECT_THAT(ScrambleWriteData(type, command.data(), 5, seed, true), ElementsAre(0x71, 0x38, 0x68, 0xCA, 0xA5));
        Bytes reply{0x44, 0x68};
        DescrambleReadData(type, reply.data(), 2, seed);
        EXPECT_THAT(reply, ElementsAre(0x01, 0x01));
        EXPECT_EQ(seed, 0x12345678u);
    }
}

TEST(SeedStepTest, StepsAKnownNumberOfShifts) {
    const struct {
        U32 mBefore;
        U32 mAfter;
    } cases[] = {
        {kScramblerSeedStart, 0xC1E3779B}, // 5 shifts
        {0xFFFFFFFF, 0xAABFFFFF},          // 10 shifts, the most
        {0x80000001, 0x08000000},          // 4 shifts
        {0, 0},                            // a zero register stays zero
    };
    // Seeds whose results are known in advance. Traced for 0x80000001: four shifts move bit 31 to
    // bit 27 and drop bit 0, which leaves 0x08000000.
    for (const auto& c : cases) {
        U32 seed = c.mBefore;
        AdvanceSeed(seed);
        EXPECT_EQ(seed, c.mAfter) << std::hex << c.mBefore;
    }
}

TEST(SeedStepTest, TheShiftCountIsTheMaskedSeedPlusTheOffset) {
    // A seed of bit 30 and the low bits: after n shifts bit 30 has moved to bit 30 - n and nothing lies below it.
    for (U32 low = 0; low <= kScramblerStepMask; ++low) {
        U32 seed = (1u << 30) | low;
        AdvanceSeed(seed);
        // The lowest set bit after the step is the old bit 30. If it is now bit 26, countr_zero
        // gives 26 and the step made 30 - 26 = 4 shifts.
        const U32 steps = 30 - static_cast<U32>(std::countr_zero(seed));
        EXPECT_EQ(steps, low + kScramblerStepOffset);
        EXPECT_GE(steps, kScramblerStepOffset);
        EXPECT_LE(steps, kScramblerStepOffset + kScramblerStepMask);
    }
}

TEST(SeededSchemeTest, WritesCarryAControlByteWithTheFlagsInTheClear) {
    U32 seed = kScramblerSeedStart;
    const Bytes command{0x85, 0x10, 0x20};
    // The seed bytes apply lowest first, and the control byte uses up the first. The data then
    // meet 0xF3, 0x6E and 0x3C: 0x85 ^ 0xF3 = 0x76, 0x10 ^ 0x6E = 0x7E, 0x20 ^ 0x3C = 0x1C.
    EXPECT_THAT(ScrambleWriteData(DeviceType::Vantix8, command.data(), 3, seed, false),
                ElementsAre(0x37, 0x76, 0x7E, 0x1C));
    // The packet was scrambled with the seed as it stood before the step; this new value serves
    // the next transfer.
    EXPECT_EQ(seed, 0xC1E3779Bu);

    // Two probes in a row use successive seeds.
    seed = kScramblerSeedStart;
    const Bytes probe{0x7D, kProbePatternByte};
    EXPECT_THAT(ScrambleWriteData(DeviceType::Vantix4, probe.data(), 2, seed, false), ElementsAre(0x0F, 0x8E, 0x52));
    // The same probe now looks different. Its 0x7D went out as 0x7D ^ 0xF3 = 0x8E before, and goes
    // out as 0x7D ^ 0x77 = 0x0A with the second byte of the stepped seed 0xC1E3779B.
    EXPECT_THAT(ScrambleWriteData(DeviceType::Vantix4, probe.data(), 2, seed, false), ElementsAre(0x26, 0x0A, 0xDF));
    EXPECT_EQ(seed, 0x23078DDEu);
}

TEST(SeededSchemeTest, FirmwareDownloadDataGoPlainToAnFx2AndScrambledToAnFx3) {
    U32 seed = kScramblerSeedStart;
    const Bytes fx2Section{0x7F, 0x02, 0xAB, 0xCD};
    const Bytes fx2Packet = ScrambleWriteData(DeviceType::Vantix8, fx2Section.data(), 4, seed, true);
    EXPECT_THAT(fx2Packet, ElementsAre(0x7F, 0x7F, 0x02, 0xAB, 0xCD));
    EXPECT_EQ(fx2Packet[0] & kControlByteFirmwareDownloadFlag, kControlByteFirmwareDownloadFlag);
    // An unscrambled packet must not step the seed, or the next scrambled one would use a
    // different value.
    EXPECT_EQ(seed, kScramblerSeedStart);

    for (const DeviceType fx3 : {DeviceType::VantixPro8, DeviceType::VantixPro16, DeviceType::UnprogrammedFx3}) {
        // Each pass steps the seed, so it is set back for the next model to give the same packet.
        seed = kScramblerSeedStart;
        const Bytes fx3Section{0x7F, 0x02, 0x00, 0xAB, 0xCD};
        const Bytes fx3Packet = ScrambleWriteData(fx3, fx3Section.data(), 5, seed, true);
        EXPECT_THAT(fx3Packet, ElementsAre(0x4D, 0x8C, 0x6C, 0x3C, 0xD9, 0x3E));
        EXPECT_EQ(fx3Packet[0] & kControlByteFirmwareDownloadFlag, kControlByteFirmwareDownloadFlag);
        EXPECT_EQ(seed, 0xC1E3779Bu);
    }
}

TEST(SeededSchemeTest, ReadsUndoTheSeedAndStepItEvenForNoBytes) {
    U32 seed = kScramblerSeedStart;
    Bytes reply{0x63, 0xD1, 0x5D, 0x78, 0x27};
    DescrambleReadData(DeviceType::VantixPro8, reply.data(), 5, seed);
    // A reply has no control byte, so the first data byte meets the first seed byte: 0x63 ^ 0x72 =
    // 0x11. The fifth byte starts the four seed bytes over: 0x27 ^ 0x72 = 0x55.
    EXPECT_THAT(reply, ElementsAre(0x11, 0x22, 0x33, 0x44, 0x55));
    EXPECT_EQ(seed, 0xC1E3779Bu);

    // With a length of zero the null pointer is never needed, yet the read still counts as a
    // transfer and steps the seed.
    DescrambleReadData(DeviceType::Vantix4, nullptr, 0, seed);
    EXPECT_NE(seed, 0xC1E3779Bu);
}

TEST(SeededSchemeTest, TheReseedPacketIsScrambledWithTheKey) {
    const std::array<U8, 4> random{0x9A, 0x12, 0x34, 0xC5};
    const Bytes packet = BuildReseedPacket(random, kScramblerSeedStart);
    EXPECT_THAT(packet, ElementsAre(0xA8, 0x69, 0x7C, 0x08, 0xB7));
    // The flags are not XORed, so the receiver can recognise a reseed packet before it undoes
    // anything.
    EXPECT_EQ(packet[0] & (kControlByteReseedFlag | kControlByteFirmwareDownloadFlag), kControlByteReseedFlag);

    // The device undoes it with the same key and finds the four bytes.
    Bytes received = packet;
    // XOR is its own inverse, so the function that scrambled the packet also restores it: 0x69 ^
    // 0xF3 = 0x9A, the first random byte.
    ApplySeedToPacket(received.data(), 5, kScramblerSeedStart);
    EXPECT_THAT(Bytes(received.begin() + 1, received.end()), ElementsAreArray(random));
}

TEST(SeededSchemeTest, TheControlByteTakesTheFirstDataByteOutsideTheFlags) {
    // A first byte of 0xFF has both flag bits set, so a flag that was not requested shows up
    // unless SetControlByte clears it.
    const Bytes data{0xFF, 0x01, 0x02};
    const struct {
        bool mReseed;
        bool mFirmwareDownload;
        U8 mControl;
    } cases[] = {
        {false, false, static_cast<U8>(0xFF & ~(kControlByteReseedFlag | kControlByteFirmwareDownloadFlag))},
        {true, false, static_cast<U8>(0xFF & ~kControlByteFirmwareDownloadFlag)},
        {false, true, static_cast<U8>(0xFF & ~kControlByteReseedFlag)},
    };
    for (const auto& c : cases) {
        // One byte more than the data: the control byte goes to index 0 and the data are copied
        // unchanged from index 1.
        Bytes packet(4);
        SetControlByte(data.data(), packet.data(), 3, c.mReseed, c.mFirmwareDownload);
        EXPECT_THAT(packet, ElementsAre(c.mControl, 0xFF, 0x01, 0x02));
    }

    const auto result = TestSupport::RunInChildProcess([&] {
        Bytes packet(4);
        SetControlByte(data.data(), packet.data(), 3, true, true);
    });
    EXPECT_FALSE(result.mExited);
    EXPECT_THAT(result.mOutput,
                HasSubstr("Assert: Can't reset the device seed and download the firmware in one command : false [ "));
}

TEST(SeededSchemeTest, TheSeedXorLeavesTheControlFlagsAlone) {
    Bytes packet{0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // A seed of all ones flips every bit it reaches, so the two flag bits are the only ones left
    // at zero.
    ApplySeedToPacket(packet.data(), 6, 0xFFFFFFFF);
    EXPECT_THAT(packet, ElementsAre(static_cast<U8>(~(kControlByteReseedFlag | kControlByteFirmwareDownloadFlag)), 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF));
    Bytes reply{0x00, 0x00, 0x00, 0x00, 0x00};
    ApplySeed(reply.data(), 5, 0x04030201);
    // Low seed byte first, and the fifth byte wraps around to the first seed byte.
    EXPECT_THAT(reply, ElementsAre(0x01, 0x02, 0x03, 0x04, 0x01));
}

} // namespace
