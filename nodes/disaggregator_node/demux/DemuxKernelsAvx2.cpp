// The AVX2 variant of the demultiplexer kernels. This file alone is compiled for AVX2, and GetDemuxKernels hands it
// out only on processors that have it. So that no AVX2 code can stand in for a function of the other files, everything
// here has internal linkage and no standard library template is instantiated.
#include "disaggregator_node/demux/detail/DemuxKernels.h"

#include "disaggregator_node/demux/detail/DemuxLoops.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#include <bit>
#include <cstring>

namespace Tervan::Graph::Detail {

namespace {

using DemuxLoops::DeinterleaveScalar;

inline void Store32(uint8_t* target, uint32_t value) {
    std::memcpy(target, &value, sizeof(value));
}

inline void Store64(uint8_t* target, uint64_t value) {
    std::memcpy(target, &value, sizeof(value));
}

inline __m256i Load256(const uint8_t* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

inline __m128i Load128(const uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Two 16-byte loads as the low and the high half of one register.
inline __m256i LoadHalves(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(low)), Load128(high), 1);
}

// Bit `bit` of each of the 32 bytes, as a 32-bit mask (byte i in bit i). A 16-bit shift moves no bit across the
// top of a byte that the mask reads.
template <int kBit>
inline uint32_t BitOfEachByte(__m256i bytes) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7 - kBit)));
}

// ---- 8 channels ----

template <int kBit>
inline void TransposeBit(__m256i bytes, uint8_t* const* out, size_t offset) {
    Store32(out[kBit] + offset, BitOfEachByte<kBit>(bytes));
}

void Transpose8Avx2(const uint8_t* in, size_t groups, uint8_t* const* out) {
    size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        const __m256i bytes = Load256(in + 8 * g);
        TransposeBit<0>(bytes, out, g);
        TransposeBit<1>(bytes, out, g);
        TransposeBit<2>(bytes, out, g);
        TransposeBit<3>(bytes, out, g);
        TransposeBit<4>(bytes, out, g);
        TransposeBit<5>(bytes, out, g);
        TransposeBit<6>(bytes, out, g);
        TransposeBit<7>(bytes, out, g);
    }
    // The last groups bit by bit: channel k's byte g holds bit k of input bytes 8g to 8g + 7.
    for (; g < groups; ++g) {
        for (uint32_t k = 0; k < 8; ++k) {
            uint32_t packed = 0;
            for (uint32_t j = 0; j < 8; ++j) {
                packed |= ((in[8 * g + j] >> k) & 1U) << j;
            }
            out[k][g] = static_cast<uint8_t>(packed);
        }
    }
}

// ---- 4 channels ----

template <int kBit>
inline void TransposeNibbleBit(__m256i first, __m256i second, uint8_t* const* out, size_t offset) {
    Store64(out[kBit] + offset, uint64_t{BitOfEachByte<kBit>(first)} | (uint64_t{BitOfEachByte<kBit>(second)} << 32));
}

// 32 digital bytes (64 sample times) whose 8-byte quarters q0..q3, in time order, sit as q0 q2 | q1 q3: the in-lane
// unpacks then give sample times 0-31 and 32-63 in order. Eight output bytes per channel.
inline void TransposeNibbles(__m256i arranged, uint8_t* const* out, size_t offset) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i early = _mm256_and_si256(arranged, mask);
    const __m256i late = _mm256_and_si256(_mm256_srli_epi16(arranged, 4), mask);
    const __m256i first = _mm256_unpacklo_epi8(early, late);
    const __m256i second = _mm256_unpackhi_epi8(early, late);
    TransposeNibbleBit<0>(first, second, out, offset);
    TransposeNibbleBit<1>(first, second, out, offset);
    TransposeNibbleBit<2>(first, second, out, offset);
    TransposeNibbleBit<3>(first, second, out, offset);
}

inline uint8_t GatherEveryFourthBit(uint32_t word, uint32_t k) {
    uint32_t bits = (word >> k) & 0x11111111U;
    bits = (bits | (bits >> 3)) & 0x03030303U;
    bits = (bits | (bits >> 6)) & 0x000F000FU;
    bits = (bits | (bits >> 12)) & 0x000000FFU;
    return static_cast<uint8_t>(bits);
}

void Nibbles4Avx2(const uint8_t* in, size_t groups, uint8_t* const* out) {
    size_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        TransposeNibbles(_mm256_permute4x64_epi64(Load256(in + 4 * g), _MM_SHUFFLE(3, 1, 2, 0)), out, g);
    }
    for (; g < groups; ++g) {
        uint32_t word;
        std::memcpy(&word, in + 4 * g, sizeof(word));
        for (uint32_t k = 0; k < 4; ++k) {
            out[k][g] = GatherEveryFourthBit(word, k);
        }
    }
}

void Nibbles4AnalogAvx2(const uint8_t* in, size_t units, uint8_t* const* out, int16_t* analog) {
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    size_t u = 0;
    for (; u + 8 <= units; u += 8) {
        const __m256i first = Load256(in + 8 * u);
        const __m256i second = Load256(in + 8 * u + 32);
        // The odd bytes, zero-extended, are the analog samples as they stand.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(analog + 4 * u), _mm256_srli_epi16(first, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(analog + 4 * u + 16), _mm256_srli_epi16(second, 8));
        // The in-lane pack leaves the quarters as q0 q2 | q1 q3 already.
        TransposeNibbles(_mm256_packus_epi16(_mm256_and_si256(first, lowBytes), _mm256_and_si256(second, lowBytes)),
                         out, u);
    }
    for (; u < units; ++u) {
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

// ---- Words and 12-bit samples ----

// One step of an unzip in each 128-bit lane: two registers, read as one sequence of words, give the words at even
// positions and those at odd positions (see the SSE2 variant for the rounds).
template <uint32_t kWordBytes>
inline void UnzipPair(__m256i a, __m256i b, __m256i& even, __m256i& odd) {
    if constexpr (kWordBytes == 2) {
        // Each lane: its even words in the low 8 bytes, its odd words in the high 8.
        const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, //
                                               0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        const __m256i left = _mm256_shuffle_epi8(a, split);
        const __m256i right = _mm256_shuffle_epi8(b, split);
        even = _mm256_unpacklo_epi64(left, right);
        odd = _mm256_unpackhi_epi64(left, right);
    } else {
        const __m256 left = _mm256_castsi256_ps(a);
        const __m256 right = _mm256_castsi256_ps(b);
        even = _mm256_castps_si256(_mm256_shuffle_ps(left, right, _MM_SHUFFLE(2, 0, 2, 0)));
        odd = _mm256_castps_si256(_mm256_shuffle_ps(left, right, _MM_SHUFFLE(3, 1, 3, 1)));
    }
}

// 12 bytes per 128-bit lane into 8 samples: words 2k and 2k + 1 take bytes 3k, 3k + 1 and 3k + 1, 3k + 2; the even
// ones are moved up 4 bits (times 16) and both shifted down 4 bits with their sign.
inline __m256i SpreadTwelveBitSamples(__m256i bytes) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, //
                                            0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m256i scale = _mm256_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1);
    return _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, spread), scale), 4);
}

inline __m128i SpreadTwelveBitSamples(__m128i bytes) {
    const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i scale = _mm_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1);
    return _mm_srai_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(bytes, spread), scale), 4);
}

inline void StoreLow(int16_t* target, __m128i samples) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target), samples);
}

inline void StoreHigh(int16_t* target, __m128i samples) {
    _mm_storeh_pd(reinterpret_cast<double*>(target), _mm_castsi128_pd(samples));
}

inline void Store(int16_t* target, __m128i samples) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), samples);
}

// Unzip rounds for kChannels channels; a constant, so that no standard library function is instantiated here.
template <uint32_t kChannels>
constexpr uint32_t kRounds = static_cast<uint32_t>(std::countr_zero(kChannels));

struct Avx2Ops {
    static constexpr size_t kBlockBytes = 16;

    // One block of 16 / kWordBytes turns (kChannels a power of two from 2 to 16) in kChannels registers; each channel
    // gets 16 bytes.
    template <uint32_t kWordBytes, uint32_t kChannels>
    static void Block(const uint8_t* block, uint8_t* const* out, size_t offset) {
        __m128i words[kChannels];
        for (uint32_t i = 0; i < kChannels; ++i) {
            words[i] = Load128(block + kBlockBytes * i);
        }
        for (uint32_t round = 0; round < kRounds<kChannels>; ++round) {
            __m128i next[kChannels];
            for (uint32_t p = 0; p < kChannels / 2; ++p) {
                __m256i even;
                __m256i odd;
                UnzipPair<kWordBytes>(_mm256_castsi128_si256(words[2 * p]), _mm256_castsi128_si256(words[2 * p + 1]),
                                      even, odd);
                next[p] = _mm256_castsi256_si128(even);
                next[kChannels / 2 + p] = _mm256_castsi256_si128(odd);
            }
            for (uint32_t i = 0; i < kChannels; ++i) {
                words[i] = next[i];
            }
        }
        for (uint32_t c = 0; c < kChannels; ++c) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + offset), words[c]);
        }
    }

    // Two blocks side by side, the earlier in the low lanes, so that each channel's register holds its words of both
    // blocks in order.
    template <uint32_t kWordBytes, uint32_t kChannels>
    static void BlockPair(const uint8_t* block, uint8_t* const* out, size_t offset) {
        __m256i words[kChannels];
        for (uint32_t i = 0; i < kChannels; ++i) {
            words[i] = LoadHalves(block + kBlockBytes * i, block + kBlockBytes * (kChannels + i));
        }
        for (uint32_t round = 0; round < kRounds<kChannels>; ++round) {
            __m256i next[kChannels];
            for (uint32_t p = 0; p < kChannels / 2; ++p) {
                UnzipPair<kWordBytes>(words[2 * p], words[2 * p + 1], next[p], next[kChannels / 2 + p]);
            }
            for (uint32_t i = 0; i < kChannels; ++i) {
                words[i] = next[i];
            }
        }
        for (uint32_t c = 0; c < kChannels; ++c) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[c] + offset), words[c]);
        }
    }

    // Whole blocks (pairs first); returns the turns done. Other channel counts do none.
    template <uint32_t kWordBytes, uint32_t kChannels>
    static size_t WholeBlocks(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset) {
        size_t t = 0;
        if constexpr (kChannels >= 2 && std::has_single_bit(kChannels)) {
            constexpr size_t kTurns = kBlockBytes / kWordBytes;
            for (; t + 2 * kTurns <= turns; t += 2 * kTurns) {
                BlockPair<kWordBytes, kChannels>(in + t * kWordBytes * kChannels, out, offset + t * kWordBytes);
            }
            if (t + kTurns <= turns) {
                Block<kWordBytes, kChannels>(in + t * kWordBytes * kChannels, out, offset + t * kWordBytes);
                t += kTurns;
            }
        }
        return t;
    }

    template <uint32_t kWordBytes, uint32_t kChannels>
    static void Deinterleave(const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset) {
        const size_t t = WholeBlocks<kWordBytes, kChannels>(in, turns, out, offset);
        DeinterleaveScalar<kWordBytes, kChannels>(in + t * kWordBytes * kChannels, turns - t, out,
                                                  offset + t * kWordBytes);
    }

    // The turns after the whole blocks go as one more block where the block's bytes can be read and its extra
    // output bytes written (later cycles overwrite them).
    template <uint32_t kWordBytes, uint32_t kChannels>
    static void DeinterleaveCycle(
        const uint8_t* in, size_t turns, uint8_t* const* out, size_t offset, const uint8_t* end, size_t length) {
        const size_t t = WholeBlocks<kWordBytes, kChannels>(in, turns, out, offset);
        const uint8_t* rest = in + t * kWordBytes * kChannels;
        const size_t restOffset = offset + t * kWordBytes;
        if constexpr (kChannels >= 2 && std::has_single_bit(kChannels)) {
            if (t < turns && end - rest >= static_cast<std::ptrdiff_t>(kBlockBytes * kChannels) &&
                restOffset + kBlockBytes <= length) {
                Block<kWordBytes, kChannels>(rest, out, restOffset);
                return;
            }
        }
        DeinterleaveScalar<kWordBytes, kChannels>(rest, turns - t, out, restOffset);
    }

    static void Unpack(const uint8_t* in, size_t quads, int16_t* out, const uint8_t* end) {
        // 24 bytes give 16 samples; the second lane's load reads 4 bytes beyond them.
        for (; quads >= 4 && end - in >= 28; quads -= 4, in += 24, out += 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), SpreadTwelveBitSamples(LoadHalves(in, in + 12)));
        }
        for (; quads >= 2 && end - in >= 16; quads -= 2, in += 12, out += 8) {
            Store(out, SpreadTwelveBitSamples(Load128(in)));
        }
        DemuxLoops::UnpackQuadsScalar(in, quads, out, end);
    }

    template <uint32_t kGroupBytes>
    static void UnpackTurn(
        const uint8_t* in, uint32_t channels, int16_t* const* out, size_t offset, const uint8_t* end) {
        uint32_t a = 0;
        if constexpr (kGroupBytes == 6) {
            // Four samples per channel: four channels per 256-bit step, two per 128-bit step.
            for (; a + 4 <= channels && end - in >= 28; a += 4, in += 24) {
                const __m256i samples = SpreadTwelveBitSamples(LoadHalves(in, in + 12));
                const __m128i low = _mm256_castsi256_si128(samples);
                const __m128i high = _mm256_extracti128_si256(samples, 1);
                StoreLow(out[a] + offset, low);
                StoreHigh(out[a + 1] + offset, low);
                StoreLow(out[a + 2] + offset, high);
                StoreHigh(out[a + 3] + offset, high);
            }
            for (; a + 2 <= channels && end - in >= 16; a += 2, in += 12) {
                const __m128i samples = SpreadTwelveBitSamples(Load128(in));
                StoreLow(out[a] + offset, samples);
                StoreHigh(out[a + 1] + offset, samples);
            }
        } else {
            // Eight samples per channel: two channels per 256-bit step, one per 128-bit step.
            for (; a + 2 <= channels && end - in >= 28; a += 2, in += 24) {
                const __m256i samples = SpreadTwelveBitSamples(LoadHalves(in, in + 12));
                Store(out[a] + offset, _mm256_castsi256_si128(samples));
                Store(out[a + 1] + offset, _mm256_extracti128_si256(samples, 1));
            }
            for (; a < channels && end - in >= 16; ++a, in += 12) {
                Store(out[a] + offset, SpreadTwelveBitSamples(Load128(in)));
            }
        }
        for (; a < channels; ++a, in += kGroupBytes) {
            DemuxLoops::UnpackQuadsScalar(in, kGroupBytes / 6, out[a] + offset, end);
        }
    }
};

constexpr DemuxKernels kAvx2Kernels{"avx2",
                                    Transpose8Avx2,
                                    Nibbles4Avx2,
                                    Nibbles4AnalogAvx2,
                                    DemuxLoops::Deinterleave<Avx2Ops>,
                                    DemuxLoops::Unpack12<Avx2Ops>,
                                    DemuxLoops::MixedCycles<Avx2Ops>};

} // namespace

const DemuxKernels& Avx2DemuxKernels() {
    return kAvx2Kernels;
}

} // namespace Tervan::Graph::Detail

#endif
