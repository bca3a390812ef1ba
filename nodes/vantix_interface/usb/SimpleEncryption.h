#pragma once

// The scrambler applied to the bulk commands and replies between host and device firmware (not to the capture stream,
// not to control requests). It is obfuscation on the bus, agreed with the firmware, and no security at all: never use
// it to protect anything.
//
// Two schemes, chosen by the device type:
// - scheme A, a byte chain, for Vantix and Vantix16: stateless between buffers, packets keep their length;
// - scheme B, a seeded XOR, for every other type: every OUT packet gains a leading control byte whose two flags cross
//   the bus in the clear, and a rolling 32-bit seed shared by both directions steps after every scrambled packet and is
//   renewed at random by a reseed packet.
// Wherever a 32-bit value meets a byte stream, byte i pairs with byte (i mod 4) of the value, least significant first.
//
// The functions are pure apart from the seed they are given; UsbDevice serialises every use of one device's seed.

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/DeviceType.h"

#include <array>
#include <vector>

// The packet `Write` sends for `length` data bytes. Scheme A: the chained bytes. Scheme B: control byte and data, XORed
// with the seed, which then steps; an FX2 firmware-download packet goes out plain and leaves the seed alone.
std::vector<U8> ScrambleWriteData(DeviceType type, const U8* data, U32 length, U32& seed, bool firmwareDownload);

// Undoes the scrambling of a received reply in place. Scheme B steps the seed on every read, also of 0 bytes.
void DescrambleReadData(DeviceType type, U8* buffer, U32 length, U32& seed);

// The 5-byte packet that hands the device a new seed: control byte with the reseed flag, then the four random bytes,
// XORed with the reseed key. The caller then takes the random bytes, little-endian, as its new seed.
std::vector<U8> BuildReseedPacket(const std::array<U8, 4>& randomBytes, U32 reseedKey);

// An unscrambled scheme-B packet of length + 1 bytes: the control byte (the first data byte with the flag bits
// replaced by the requested flags), then the data. Both flags at once is a programming error.
void SetControlByte(const U8* source, U8* destination, U32 length, bool reseed, bool firmwareDownload);

// Scheme A in place; the chain registers restart for every buffer.
void ChainEncode(U8* buffer, U32 length);
void ChainDecode(U8* buffer, U32 length);

// Scheme B XOR of an OUT packet: the control byte's flag bits are left as they are.
void ApplySeedToPacket(U8* packet, U32 length, U32 seed);
// Scheme B XOR of every bit (IN replies).
void ApplySeed(U8* buffer, U32 length, U32 seed);
// One seed step: (seed & step mask) + step offset shifts of the feedback register, the count taken before the first.
void AdvanceSeed(U32& seed);
