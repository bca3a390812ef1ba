#include "disaggregator_node/demux/detail/DemuxKernels.h"

#include "disaggregator_node/demux/BitTranspose.h"
#include "disaggregator_node/demux/detail/DemuxLoops.h"

#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VELOCORE_DEMUX_X86 1
#endif

namespace Tervan::Graph::Detail {

#ifdef VELOCORE_DEMUX_X86
// The AVX2 variant, built in a source file of its own for that instruction set; only for processors that have it.
const DemuxKernels& Avx2DemuxKernels();
#endif

namespace {

using DemuxLoops::DeinterleaveScalar;
using DemuxLoops::Load64;

// ---- Plain loops ----

void Transpose8Plain(const uint8_t* in, size_t groups, uint8_t* const* out) {
    for (size_t g = 0; g < groups; ++g) {
        const uint64_t transposed = TransposeBits8x8(Load64(in + 8 * g));
        for (uint32_t k = 0; k < 8; ++k) {
            out[k][g] = static_cast<uint8_t>(transposed >> (8 * k));
        }
    }
}

// Bits k, k + 4, k + 8, ..., k + 28 of `word`, gathered into bits 0 to 7.
uint8_t GatherEveryFourthBit(uint32_t word, uint32_t k) {
    uint32_t bits = (word >> k) & 0x11111111U;
    bits = (bits | (bits >> 3)) & 0x03030303U;
    bits = (bits | (bits >> 6)) & 0x000F000FU;
    bits = (bits | (bits >> 12)) & 0x000000FFU;
    return static_cast<uint8_t>(bits);
}

void Nibbles4Plain(const uint8_t* in, size_t groups, uint8_t* const* out) {
    for (size_t g = 0; g < groups; ++g) {
        uint32_t word;
        std::memcpy(&word, in + 4 * g, sizeof(word));
        for (uint32_t k = 0; k < 4; ++k) {
            out[k][g] = GatherEveryFourthBit(word, k);
        }
    }
}

void Nibbles4AnalogPlain(const uint8_t* in, size_t units, uint8_t* const* out, int16_t* analog) {
    for (size_t u = 0; u < units; ++u) {
        const uint8_t* unit = in + 8 * u;
        const uint32_t word =
            uint32_t{unit[0]} | (uint32_t{unit[2]} << 8) | (uint32_t{unit[4]} << 16) | (uint32_t{unit[6]} << 24);
        for (uint32_t k = 0; k < 4; ++k) {
            out[k][u] = GatherEveryFourthBit(word, k);
        }
        for (uint32_t i = 0; i < 4; ++i) {
            analog[4 * u + i] = static_cast<int16_t>(unit[2 * i + 1]);
        }
    }
}

struct PlainOps : DemuxLoops::ScalarCycleOps<PlainOps> {
    template <uint32_t kWordBytes, uint32_t kChannels>
    static void Deinterleave(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset) {
        DeinterleaveScalar<kWordBytes, kChannels>(in, turns, out, offset);
    }

    static void Unpack(const uint8_t* in, size_t quads, int16_t* out, const uint8_t* end) {
        DemuxLoops::UnpackQuadsScalar(in, quads, out, end);
    }
};

constexpr DemuxKernels kPlainKernels{"plain",
                                     Transpose8Plain,
                                     Nibbles4Plain,
                                     Nibbles4AnalogPlain,
                                     DemuxLoops::Deinterleave<PlainOps>,
                                     DemuxLoops::Unpack12<PlainOps>,
                                     DemuxLoops::MixedCycles<PlainOps>};

#ifdef VELOCORE_DEMUX_X86

// ---- SSE2, part of every x86-64 processor ----

// Bit `kBit` of each of the 16 bytes, as a 16-bit mask (byte i in bit i). A 16-bit shift moves no bit across the
// top of a byte that the mask reads.
template <int kBit>
inline uint32_t BitOfEachByte(__m128i bytes) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(bytes, 7 - kBit)));
}

inline void Store16(uint8_t* target, uint32_t value) {
    const auto half = static_cast<uint16_t>(value);
    std::memcpy(target, &half, sizeof(half));
}

inline void Store32(uint8_t* target, uint32_t value) {
    std::memcpy(target, &value, sizeof(value));
}

template <int... kBits>
inline void Transpose16Bytes(__m128i bytes, uint8_t* const* out, size_t offset, std::integer_sequence<int, kBits...>) {
    (Store16(out[kBits] + offset, BitOfEachByte<kBits>(bytes)), ...);
}

void Transpose8Sse2(const uint8_t* in, size_t groups, uint8_t* const* out) {
    size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * g));
        Transpose16Bytes(bytes, out, g, std::make_integer_sequence<int, 8>());
    }
    if (g < groups) {
        uint8_t* const rest[8] = {out[0] + g, out[1] + g, out[2] + g, out[3] + g,
                                  out[4] + g, out[5] + g, out[6] + g, out[7] + g};
        Transpose8Plain(in + 8 * g, groups - g, rest);
    }
}

// 16 bytes of two sample times each, as 32 bytes of one sample time each (the low nibble first), in time order.
struct NibbleTimes {
    __m128i mFirst;
    __m128i mSecond;
};

inline NibbleTimes SplitNibbles(__m128i bytes) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i early = _mm_and_si128(bytes, mask);
    const __m128i late = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
    return {_mm_unpacklo_epi8(early, late), _mm_unpackhi_epi8(early, late)};
}

template <int... kBits>
inline void Transpose16Nibbles(__m128i bytes,
                               uint8_t* const* out,
                               size_t offset,
                               std::integer_sequence<int, kBits...>) {
    const NibbleTimes times = SplitNibbles(bytes);
    (Store32(out[kBits] + offset, BitOfEachByte<kBits>(times.mFirst) | (BitOfEachByte<kBits>(times.mSecond) << 16)),
     ...);
}

void Nibbles4Sse2(const uint8_t* in, size_t groups, uint8_t* const* out) {
    size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * g));
        Transpose16Nibbles(bytes, out, g, std::make_integer_sequence<int, 4>());
    }
    if (g < groups) {
        uint8_t* const rest[4] = {out[0] + g, out[1] + g, out[2] + g, out[3] + g};
        Nibbles4Plain(in + 4 * g, groups - g, rest);
    }
}

void Nibbles4AnalogSse2(const uint8_t* in, size_t units, uint8_t* const* out, int16_t* analog) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    size_t u = 0;
    for (; u + 4 <= units; u += 4) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * u));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * u + 16));
        // The odd bytes, zero-extended, are the analog samples as they stand.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(analog + 4 * u), _mm_srli_epi16(first, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(analog + 4 * u + 8), _mm_srli_epi16(second, 8));
        const __m128i digital = _mm_packus_epi16(_mm_and_si128(first, lowBytes), _mm_and_si128(second, lowBytes));
        Transpose16Nibbles(digital, out, u, std::make_integer_sequence<int, 4>());
    }
    if (u < units) {
        uint8_t* const rest[4] = {out[0] + u, out[1] + u, out[2] + u, out[3] + u};
        Nibbles4AnalogPlain(in + 8 * u, units - u, rest, analog + 4 * u);
    }
}

// One step of an unzip: two registers, read as one sequence of words, give the words at even positions and those at
// odd positions. A round over n registers puts the evens of each pair in the first half and the odds in the second;
// after log2(n) rounds register j holds, in order, the words at the positions congruent to j modulo n.
template <uint32_t kWordBytes>
inline void UnzipPair(__m128i a, __m128i b, __m128i& even, __m128i& odd) {
    if constexpr (kWordBytes == 2) {
        // Sign-extended halves pack back without saturating.
        even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
        odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    } else {
        const __m128 left = _mm_castsi128_ps(a);
        const __m128 right = _mm_castsi128_ps(b);
        even = _mm_castps_si128(_mm_shuffle_ps(left, right, _MM_SHUFFLE(2, 0, 2, 0)));
        odd = _mm_castps_si128(_mm_shuffle_ps(left, right, _MM_SHUFFLE(3, 1, 3, 1)));
    }
}

struct Sse2Ops : DemuxLoops::ScalarCycleOps<Sse2Ops> {
    // kChannels a power of two from 2 to 16: blocks of 16 / kWordBytes turns in kChannels registers; other counts and
    // the turns after the last whole block take the plain loop.
    template <uint32_t kWordBytes, uint32_t kChannels>
    static void Deinterleave(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset) {
        size_t t = 0;
        if constexpr (kChannels >= 2 && std::has_single_bit(kChannels)) {
            constexpr uint32_t kRounds = std::countr_zero(kChannels);
            constexpr size_t kTurnsPerBlock = 16 / kWordBytes;
            for (; t + kTurnsPerBlock <= turns; t += kTurnsPerBlock) {
                const auto* block = reinterpret_cast<const __m128i*>(in + t * kWordBytes * kChannels);
                __m128i words[kChannels];
                for (uint32_t i = 0; i < kChannels; ++i) {
                    words[i] = _mm_loadu_si128(block + i);
                }
                for (uint32_t round = 0; round < kRounds; ++round) {
                    __m128i next[kChannels];
                    for (uint32_t p = 0; p < kChannels / 2; ++p) {
                        UnzipPair<kWordBytes>(words[2 * p], words[2 * p + 1], next[p], next[kChannels / 2 + p]);
                    }
                    for (uint32_t i = 0; i < kChannels; ++i) {
                        words[i] = next[i];
                    }
                }
                for (uint32_t c = 0; c < kChannels; ++c) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + offset + t * kWordBytes), words[c]);
                }
            }
        }
        DeinterleaveScalar<kWordBytes, kChannels>(in + t * kWordBytes * kChannels, turns - t, out,
                                                  offset + t * kWordBytes);
    }

    static void Unpack(const uint8_t* in, size_t quads, int16_t* out, const uint8_t* end) {
        DemuxLoops::UnpackQuadsScalar(in, quads, out, end);
    }
};

constexpr DemuxKernels kSse2Kernels{"sse2",
                                    Transpose8Sse2,
                                    Nibbles4Sse2,
                                    Nibbles4AnalogSse2,
                                    DemuxLoops::Deinterleave<Sse2Ops>,
                                    DemuxLoops::Unpack12<Sse2Ops>,
                                    DemuxLoops::MixedCycles<Sse2Ops>};

bool HasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

} // namespace

const DemuxKernels& GetDemuxKernels() {
#ifdef VELOCORE_DEMUX_X86
    static const DemuxKernels& chosen = HasAvx2() ? Avx2DemuxKernels() : kSse2Kernels;
    return chosen;
#else
    return kPlainKernels;
#endif
}

std::vector<const DemuxKernels*> GetSupportedDemuxKernels() {
    std::vector<const DemuxKernels*> kernels{&kPlainKernels};
#ifdef VELOCORE_DEMUX_X86
    kernels.push_back(&kSse2Kernels);
    if (HasAvx2()) {
        kernels.push_back(&Avx2DemuxKernels());
    }
#endif
    return kernels;
}

} // namespace Tervan::Graph::Detail
