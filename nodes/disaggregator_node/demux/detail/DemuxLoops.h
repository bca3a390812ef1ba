#pragma once

// The loops every kernel variant shares, written once over an `Ops` class that supplies the variant's own word
// deinterleave and 12-bit unpack:
//     struct Ops {
//         // `turns` turns of one kWordBytes-byte word per channel; out[c] + offset gets channel c's words.
//         template <uint32_t kWordBytes, uint32_t kChannels>
//         static void Deinterleave(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset);
//         // The same for the digital turns of one cycle, which may read on up to `end` and write on up to byte
//         // `length` of each channel (bytes that later cycles overwrite), so that a few turns can still go as one
//         // vector block.
//         template <uint32_t kWordBytes, uint32_t kChannels>
//         static void DeinterleaveCycle(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset,
//                                       const uint8_t* end, size_t length);
//         // `quads` times 6 packed bytes into 4 samples each; may read up to `end`, never past it.
//         static void Unpack(const uint8_t* in, size_t quads, int16_t* out, const uint8_t* end);
//         // One analog turn: a kGroupBytes-byte group per channel, group a into out[a] + offset.
//         template <uint32_t kGroupBytes>
//         static void UnpackTurn(const uint8_t* in, uint32_t channels, int16_t* const* out, size_t offset,
//                                const uint8_t* end);
//     };
// ScalarOps below supplies the plain forms of the cycle operations for variants without vector forms of their own.
// Everything here has internal linkage, and each variant's Ops lives in an anonymous namespace of its own source file,
// so each variant compiles its own copy of these loops for its own instruction set: a copy built for AVX2 must never
// stand in for the plain one. For the same reason nothing here instantiates a standard library template.

#include "disaggregator_node/demux/detail/DemuxKernels.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Tervan::Graph::Detail::DemuxLoops {

// Words and samples are read and written as little-endian integers.
static_assert(std::endian::native == std::endian::little, "the demultiplexers assume a little-endian processor");

static inline uint64_t Load64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Six bytes, without reading past them.
static inline uint64_t Load48(const uint8_t* bytes) {
    uint32_t low;
    uint16_t high;
    std::memcpy(&low, bytes, sizeof(low));
    std::memcpy(&high, bytes + 4, sizeof(high));
    return uint64_t{low} | (uint64_t{high} << 32);
}

// Four 12-bit fields of a 48-bit string moved into the four 16-bit lanes of the result, each sign-extended: bit 11 of
// a lane copied into bits 12 to 15 (0x800 x 0x1E is 0xF000, so no lane carries into the next).
static inline uint64_t SpreadTwelveBitSamples(uint64_t bits) {
    const uint64_t lanes = (bits & 0x0000000000000FFFULL) | ((bits << 4) & 0x000000000FFF0000ULL) |
                           ((bits << 8) & 0x00000FFF00000000ULL) | ((bits << 12) & 0x0FFF000000000000ULL);
    return lanes | ((lanes & 0x0800080008000800ULL) * 0x1E);
}

static inline void UnpackQuadsScalar(const uint8_t* in, size_t quads, int16_t* out, const uint8_t* end) {
    for (size_t q = 0; q < quads; ++q, in += 6, out += 4) {
        const uint64_t samples = SpreadTwelveBitSamples(end - in >= 8 ? Load64(in) : Load48(in));
        std::memcpy(out, &samples, sizeof(samples));
    }
}

template <uint32_t kWordBytes, uint32_t kChannels>
static inline void DeinterleaveScalar(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset) {
    if constexpr (kChannels == 1) {
        // An empty vector's data may be null, which memcpy must not see even for 0 bytes.
        if (turns != 0) {
            std::memcpy(out[0] + offset, in, turns * kWordBytes);
        }
    } else {
        for (size_t t = 0; t < turns; ++t) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                std::memcpy(out[c] + offset + t * kWordBytes, in, kWordBytes);
                in += kWordBytes;
            }
        }
    }
}

template <uint32_t kWordBytes>
static inline void DeinterleaveScalarAnyCount(
    const uint8_t* in, size_t turns, uint32_t channels, uint8_t* const* out, size_t offset) {
    for (size_t t = 0; t < turns; ++t) {
        for (uint32_t c = 0; c < channels; ++c) {
            std::memcpy(out[c] + offset + t * kWordBytes, in, kWordBytes);
            in += kWordBytes;
        }
    }
}

// The plain forms of the cycle operations, over the variant's Ops.
template <class Ops>
struct ScalarCycleOps {
    template <uint32_t kWordBytes, uint32_t kChannels>
    static void DeinterleaveCycle(const uint8_t* in,
                                  size_t turns,
                                  uint8_t* const* out,
                                  size_t offset,
                                  const uint8_t* /*end*/,
                                  size_t /*length*/) {
        Ops::template Deinterleave<kWordBytes, kChannels>(in, turns, out, offset);
    }

    template <uint32_t kGroupBytes>
    static void UnpackTurn(
        const uint8_t* in, uint32_t channels, int16_t* const* out, size_t offset, const uint8_t* end) {
        for (uint32_t a = 0; a < channels; ++a, in += kGroupBytes) {
            Ops::Unpack(in, kGroupBytes / 6, out[a] + offset, end);
        }
    }
};

template <class Ops, uint32_t kWordBytes>
static void DeinterleaveWords(const uint8_t* in, size_t turns, uint32_t channels, uint8_t* const* out) {
    switch (channels) {
        case 1:
            return Ops::template Deinterleave<kWordBytes, 1>(in, turns, out, 0);
        case 2:
            return Ops::template Deinterleave<kWordBytes, 2>(in, turns, out, 0);
        case 3:
            return Ops::template Deinterleave<kWordBytes, 3>(in, turns, out, 0);
        case 4:
            return Ops::template Deinterleave<kWordBytes, 4>(in, turns, out, 0);
        case 5:
            return Ops::template Deinterleave<kWordBytes, 5>(in, turns, out, 0);
        case 6:
            return Ops::template Deinterleave<kWordBytes, 6>(in, turns, out, 0);
        case 7:
            return Ops::template Deinterleave<kWordBytes, 7>(in, turns, out, 0);
        case 8:
            return Ops::template Deinterleave<kWordBytes, 8>(in, turns, out, 0);
        case 16:
            return Ops::template Deinterleave<kWordBytes, 16>(in, turns, out, 0);
        default:
            return DeinterleaveScalarAnyCount<kWordBytes>(in, turns, channels, out, 0);
    }
}

template <class Ops>
static void Deinterleave(const uint8_t* in, size_t turns, uint32_t channels, uint32_t wordBytes, uint8_t* const* out) {
    if (wordBytes == 2) {
        DeinterleaveWords<Ops, 2>(in, turns, channels, out);
    } else {
        DeinterleaveWords<Ops, 4>(in, turns, channels, out);
    }
}

template <class Ops>
static void Unpack12(const uint8_t* in, size_t quads, int16_t* out) {
    Ops::Unpack(in, quads, out, in + 6 * quads);
}

// Cycle by cycle, with kDigital digital channels (0: the walk's count, not known here).
template <class Ops, uint32_t kWordBytes, uint32_t kDigital>
static void WalkCycles(
    const uint8_t* in, size_t cycles, const MixedCycleWalk& walk, uint8_t* const* digital, int16_t* const* analog) {
    constexpr uint32_t kGroupBytes = 3 * kWordBytes;
    constexpr uint32_t kGroupSamples = 2 * kWordBytes;
    constexpr uint32_t kQuadsPerGroup = kWordBytes / 2;
    const uint32_t digitalChannels = kDigital != 0 ? kDigital : walk.mDigitalChannels;
    const uint32_t digitalTurns = walk.mWordsPerChannel;
    const uint32_t analogChannels = walk.mAnalogChannels;
    const uint32_t analogTurns = walk.mGroupsPerChannel;
    const size_t digitalBytes = size_t{digitalChannels} * kWordBytes * digitalTurns;
    const size_t analogBytes = size_t{analogChannels} * kGroupBytes * analogTurns;
    const uint8_t* end = in + cycles * (digitalBytes + analogBytes);
    const size_t digitalLength = cycles * digitalTurns * kWordBytes;
    size_t digitalOffset = 0;
    size_t analogOffset = 0;
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        if constexpr (kDigital != 0) {
            Ops::template DeinterleaveCycle<kWordBytes, kDigital>(in, digitalTurns, digital, digitalOffset, end,
                                                                  digitalLength);
        } else {
            DeinterleaveScalarAnyCount<kWordBytes>(in, digitalTurns, digitalChannels, digital, digitalOffset);
        }
        in += digitalBytes;
        digitalOffset += size_t{digitalTurns} * kWordBytes;
        if (analogChannels == 1) {
            // One channel's groups lie back to back.
            Ops::Unpack(in, size_t{analogTurns} * kQuadsPerGroup, analog[0] + analogOffset, end);
            in += analogBytes;
        } else {
            for (uint32_t turn = 0; turn < analogTurns; ++turn) {
                Ops::template UnpackTurn<kGroupBytes>(in, analogChannels, analog,
                                                      analogOffset + size_t{turn} * kGroupSamples, end);
                in += size_t{analogChannels} * kGroupBytes;
            }
        }
        analogOffset += size_t{analogTurns} * kGroupSamples;
    }
}

template <class Ops, uint32_t kWordBytes>
static void WalkCyclesByDigitalCount(
    const uint8_t* in, size_t cycles, const MixedCycleWalk& walk, uint8_t* const* digital, int16_t* const* analog) {
    switch (walk.mWordsPerChannel == 0 ? 0 : walk.mDigitalChannels) {
        case 1:
            return WalkCycles<Ops, kWordBytes, 1>(in, cycles, walk, digital, analog);
        case 2:
            return WalkCycles<Ops, kWordBytes, 2>(in, cycles, walk, digital, analog);
        case 4:
            return WalkCycles<Ops, kWordBytes, 4>(in, cycles, walk, digital, analog);
        case 8:
            return WalkCycles<Ops, kWordBytes, 8>(in, cycles, walk, digital, analog);
        case 16:
            return WalkCycles<Ops, kWordBytes, 16>(in, cycles, walk, digital, analog);
        default:
            return WalkCycles<Ops, kWordBytes, 0>(in, cycles, walk, digital, analog);
    }
}

// Analog turns only (no digital side): `turns` turns of one group of 3 x kWordBytes bytes per channel.
template <class Ops, uint32_t kWordBytes>
static void AnalogTurns(const uint8_t* in, size_t turns, uint32_t channels, int16_t* const* analog) {
    constexpr uint32_t kGroupBytes = 3 * kWordBytes;
    const uint8_t* end = in + turns * channels * kGroupBytes;
    for (size_t turn = 0; turn < turns; ++turn) {
        Ops::template UnpackTurn<kGroupBytes>(in, channels, analog, turn * 2 * kWordBytes, end);
        in += size_t{channels} * kGroupBytes;
    }
}

template <class Ops>
static void MixedCycles(
    const uint8_t* in, size_t cycles, const MixedCycleWalk& walk, uint8_t* const* digital, int16_t* const* analog) {
    if (cycles == 0) {
        return;
    }
    const uint32_t wordBytes = walk.mWordBytes;
    const size_t digitalTurns = cycles * walk.mWordsPerChannel;
    const size_t analogTurns = cycles * walk.mGroupsPerChannel;
    // Without one of the two sides, consecutive cycles join into one run of turns (the cycle is not empty, so the
    // other side is there).
    if (walk.mAnalogChannels == 0 || walk.mGroupsPerChannel == 0) {
        Deinterleave<Ops>(in, digitalTurns, walk.mDigitalChannels, wordBytes, digital);
        return;
    }
    if (walk.mDigitalChannels == 0 || walk.mWordsPerChannel == 0) {
        if (walk.mAnalogChannels == 1) {
            Unpack12<Ops>(in, analogTurns * (wordBytes / 2), analog[0]);
        } else if (wordBytes == 2) {
            AnalogTurns<Ops, 2>(in, analogTurns, walk.mAnalogChannels, analog);
        } else {
            AnalogTurns<Ops, 4>(in, analogTurns, walk.mAnalogChannels, analog);
        }
        return;
    }
    if (wordBytes == 2) {
        WalkCyclesByDigitalCount<Ops, 2>(in, cycles, walk, digital, analog);
    } else {
        WalkCyclesByDigitalCount<Ops, 4>(in, cycles, walk, digital, analog);
    }
}

} // namespace Tervan::Graph::Detail::DemuxLoops
