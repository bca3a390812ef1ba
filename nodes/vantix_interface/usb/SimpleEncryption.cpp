/*
 * Converts packets between plain bytes and the form used on the bus. ScrambleWriteData and
 * DescrambleReadData pick the scheme by device type: the chain functions, which leave the seed
 * alone, or an XOR with the seed followed by AdvanceSeed. Both ends must step the seed in the same
 * sequence, so seeded packets have to be processed in bus order; a missed or extra step puts the
 * two sides out of step until a reseed.
 */
#include "vantix_interface/usb/SimpleEncryption.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

namespace {

static_assert((kControlByteReseedFlag & kControlByteFirmwareDownloadFlag) == 0, "the control flags are distinct");

constexpr U8 kFlagMask = kControlByteReseedFlag | kControlByteFirmwareDownloadFlag;
// The complement is computed as an int, so the cast cuts it back to one byte: 0xC0 becomes 0x3F.
constexpr U8 kControlByteMask = static_cast<U8>(~kFlagMask);

bool UsesChain(DeviceType type) {
    return type == DeviceType::Vantix || type == DeviceType::Vantix16;
}

// Seed 0x3C6EF372 yields 0x72, 0xF3, 0x6E, 0x3C for indexes 0 to 3, then repeats.
U8 SeedByte(U32 seed, U32 index) {
    return static_cast<U8>(seed >> (8 * (index % 4)));
}

U32 Bit(U32 value, U32 position) {
    return (value >> position) & 1u;
}

} // namespace

// Mixes each byte with the previous output and the previous input. The casts keep sums and
// differences modulo 256, which is what makes each step reversible.
void ChainEncode(U8* buffer, U32 length) {
    const auto& k = kScramblerChainKeys;
    U8 previousOutput = kScramblerChainStartP;
    U8 previousInput = kScramblerChainStartQ;
    for (U32 i = 0; i < length; ++i) {
        const U8 x = buffer[i];
        U8 t = x ^ k[0] ^ previousOutput;
        t = static_cast<U8>(t - k[1]);
        t ^= k[2];
        t = static_cast<U8>(t - k[3]);
        t ^= k[4] ^ previousInput;
        t = static_cast<U8>(t + k[5]);
        t ^= k[6];
        const U8 y = static_cast<U8>(t - k[7]);
        buffer[i] = y;
        previousOutput = y;
        previousInput = x;
    }
}

// Runs the steps of ChainEncode in reverse order with plus and minus swapped; XOR undoes itself.
// The registers match the encoder's, since a received byte was its output and a restored byte its
// input. A change to either function needs its mirror image in the other.
void ChainDecode(U8* buffer, U32 length) {
    const auto& k = kScramblerChainKeys;
    U8 previousReceived = kScramblerChainStartP;
    U8 previousRestored = kScramblerChainStartQ;
    for (U32 i = 0; i < length; ++i) {
        const U8 y = buffer[i];
        U8 t = static_cast<U8>(y + k[7]);
        t ^= k[6];
        t = static_cast<U8>(t - k[5]);
        t ^= k[4] ^ previousRestored;
        t = static_cast<U8>(t + k[3]);
        t ^= k[2];
        t = static_cast<U8>(t + k[1]);
        const U8 x = t ^ k[0] ^ previousReceived;
        buffer[i] = x;
        previousReceived = y;
        previousRestored = x;
    }
}

void ApplySeedToPacket(U8* packet, U32 length, U32 seed) {
    for (U32 i = 0; i < length; ++i) {
        const U8 key = SeedByte(seed, i);
        // Masking the key for byte 0 keeps the XOR off the flag bits: key 0x72 is applied as 0x32.
        packet[i] ^= i == 0 ? static_cast<U8>(key & kControlByteMask) : key;
    }
}

void ApplySeed(U8* buffer, U32 length, U32 seed) {
    for (U32 i = 0; i < length; ++i) {
        buffer[i] ^= SeedByte(seed, i);
    }
}

void AdvanceSeed(U32& seed) {
    const auto& taps = kScramblerTapPositions;
    // Gives 3 to 10 shifts. Seed 0x3C6EF372 has low bits 2, so 5 shifts follow; in the first, the
    // taps 0, 1, 1, 0 feed back 0 and leave 0x1E3779B9.
    const U32 steps = (seed & kScramblerStepMask) + kScramblerStepOffset;
    for (U32 step = 0; step < steps; ++step) {
        const U32 feedback = Bit(seed, taps[0]) ^ Bit(seed, taps[1]) ^ Bit(seed, taps[2]) ^ Bit(seed, taps[3]);
        seed = (seed >> 1) | (feedback << 31);
    }
}

// `destination` needs length + 1 bytes and must not overlap `source`, because writing runs one
// byte ahead of reading.
void SetControlByte(const U8* source, U8* destination, U32 length, bool reseed, bool firmwareDownload) {
    if (reseed && firmwareDownload) {
        TERVAN_ASSERT_FAIL("Can't reset the device seed and download the firmware in one command");
    }
    // Without data the control byte starts from 0 and `source` is not read. A first byte 0xC5 in a
    // firmware download gives 0x05 | 0x40 = 0x45, and 0xC5 itself still follows whole.
    const U8 first = length > 0 ? source[0] : 0;
    U8 control = first & kControlByteMask;
    if (reseed) {
        control |= kControlByteReseedFlag;
    }
    if (firmwareDownload) {
        control |= kControlByteFirmwareDownloadFlag;
    }
    destination[0] = control;
    for (U32 i = 0; i < length; ++i) {
        destination[i + 1] = source[i];
    }
}

std::vector<U8> ScrambleWriteData(DeviceType type, const U8* data, U32 length, U32& seed, bool firmwareDownload) {
    if (UsesChain(type)) {
        std::vector<U8> packet(data, data + length);
        ChainEncode(packet.data(), length);
        return packet;
    }
    // Widened before the addition, so the largest U32 length cannot wrap to 0 where size_t is 64
    // bits.
    std::vector<U8> packet(size_t{length} + 1);
    SetControlByte(data, packet.data(), length, false, firmwareDownload);
    // FX2 firmware takes its FPGA configuration data plain, so the seed does not move for it.
    if (IsFx3DeviceType(type) || !firmwareDownload) {
        ApplySeedToPacket(packet.data(), static_cast<U32>(packet.size()), seed);
        AdvanceSeed(seed);
    }
    return packet;
}

void DescrambleReadData(DeviceType type, U8* buffer, U32 length, U32& seed) {
    if (UsesChain(type)) {
        ChainDecode(buffer, length);
        return;
    }
    // Replies carry no control byte, so the XOR covers byte 0 in full too.
    ApplySeed(buffer, length, seed);
    AdvanceSeed(seed);
}

std::vector<U8> BuildReseedPacket(const std::array<U8, 4>& randomBytes, U32 reseedKey) {
    std::vector<U8> packet(5);
    SetControlByte(randomBytes.data(), packet.data(), 4, true, false);
    // Uses the separate reseed key and steps no seed; the reseed flag stays readable under the
    // XOR.
    ApplySeedToPacket(packet.data(), 5, reseedKey);
    return packet;
}
