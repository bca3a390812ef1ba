/*
 * Reduces groups of 16 samples to their extremes, and neighbouring pairs of such entries to one,
 * in plain, SSE2 and AVX2 forms. Each form is a pair of functions in a PyramidKernels table;
 * GetPyramidKernels picks one table for the processor, and GetSupportedPyramidKernels lists those
 * that can run on it. The vector functions take whole blocks and pass the remainder down, from
 * AVX2 to SSE2 to plain, so a count need not be a multiple of the block size and may be zero.
 * Minima and maxima do not depend on the order of reduction, so the forms give identical entries.
 */
#include "sample_data/detail/PyramidKernels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VELOCORE_PYRAMID_X86 1
#endif

namespace Tervan::Graph::Detail {

namespace {

// The vector code loads and stores whole registers over MinMax arrays, which padding between
// entries would break.
static_assert(sizeof(MinMax) == 4, "pyramid entries are stored as two packed 16-bit values");

// Reads 16 * groupCount samples. Each group starts from its own first sample, so no sentinel value
// is needed.
void GroupMinMaxPlain(const int16_t* samples, uint64_t groupCount, MinMax* out) {
    for (uint64_t g = 0; g < groupCount; ++g) {
        const int16_t* group = samples + 16 * g;
        int16_t low = group[0];
        int16_t high = group[0];
        for (int i = 1; i < 16; ++i) {
            low = std::min(low, group[i]);
            high = std::max(high, group[i]);
        }
        out[g] = MinMax(low, high);
    }
}

// Reads 2 * outCount entries, so an unpaired entry at the end of the input is not covered by
// outCount.
void MergePairsPlain(const MinMax* in, uint64_t outCount, MinMax* out) {
    for (uint64_t i = 0; i < outCount; ++i) {
        MinMax merged = in[2 * i];
        merged.Merge(in[2 * i + 1]);
        out[i] = merged;
    }
}

constexpr PyramidKernels kPlainKernels{"plain", GroupMinMaxPlain, MergePairsPlain};

#ifdef VELOCORE_PYRAMID_X86

// Both reductions below turn eight vectors of eight 16-bit lanes into one vector whose lane j is the minimum (or
// maximum) of vector j, by three rounds of interleave-and-reduce; 256-bit vectors do this in each 128-bit lane.

// SSE2 is part of every x86-64 processor.
template <bool kMinimum>
inline __m128i Reduce128Pair(__m128i a, __m128i b) {
    // These comparisons are signed, as int16_t samples need. kMinimum is a compile-time constant,
    // so no choice is left at run time.
    return kMinimum ? _mm_min_epi16(a, b) : _mm_max_epi16(a, b);
}

template <bool kMinimum>
inline __m128i Reduce128(const __m128i* v) {
    // After this round t0 alternates lanes of v[0] and v[1], each already reduced over two source
    // lanes four apart.
    const __m128i t0 = Reduce128Pair<kMinimum>(_mm_unpacklo_epi16(v[0], v[1]), _mm_unpackhi_epi16(v[0], v[1]));
    const __m128i t1 = Reduce128Pair<kMinimum>(_mm_unpacklo_epi16(v[2], v[3]), _mm_unpackhi_epi16(v[2], v[3]));
    const __m128i t2 = Reduce128Pair<kMinimum>(_mm_unpacklo_epi16(v[4], v[5]), _mm_unpackhi_epi16(v[4], v[5]));
    const __m128i t3 = Reduce128Pair<kMinimum>(_mm_unpacklo_epi16(v[6], v[7]), _mm_unpackhi_epi16(v[6], v[7]));
    // Now u0 holds v[0] to v[3] twice, once from the even source lanes and once from the odd ones;
    // the last round joins the two halves.
    const __m128i u0 = Reduce128Pair<kMinimum>(_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1));
    const __m128i u1 = Reduce128Pair<kMinimum>(_mm_unpacklo_epi32(t2, t3), _mm_unpackhi_epi32(t2, t3));
    return Reduce128Pair<kMinimum>(_mm_unpacklo_epi64(u0, u1), _mm_unpackhi_epi64(u0, u1));
}

void GroupMinMaxSse2(const int16_t* samples, uint64_t groupCount, MinMax* out) {
    uint64_t g = 0;
    // Eight groups fill the eight 16-bit lanes of one result vector, so a round consumes 128
    // samples.
    for (; g + 8 <= groupCount; g += 8) {
        __m128i lows[8];
        __m128i highs[8];
        for (int j = 0; j < 8; ++j) {
            const auto* group = reinterpret_cast<const __m128i*>(samples + 16 * (g + j));
            const __m128i a = _mm_loadu_si128(group);
            const __m128i b = _mm_loadu_si128(group + 1);
            // Folding the group's first eight samples onto its last eight leaves one vector per
            // group, the form Reduce128 expects.
            lows[j] = _mm_min_epi16(a, b);
            highs[j] = _mm_max_epi16(a, b);
        }
        const __m128i low = Reduce128<true>(lows);
        const __m128i high = Reduce128<false>(highs);
        auto* target = reinterpret_cast<__m128i*>(out + g);
        // Interleaving with the minimum first puts mMin at the lower address of each entry: groups
        // 0-3 here, 4-7 in the next store.
        _mm_storeu_si128(target, _mm_unpacklo_epi16(low, high));
        _mm_storeu_si128(target + 1, _mm_unpackhi_epi16(low, high));
    }
    GroupMinMaxPlain(samples + 16 * g, groupCount - g, out + g);
}

void MergePairsSse2(const MinMax* in, uint64_t outCount, MinMax* out) {
    // Minima sit in the low half of each 32-bit entry, maxima in the high half.
    const __m128i minimumLanes = _mm_set1_epi32(0x0000FFFF);
    uint64_t i = 0;
    for (; i + 4 <= outCount; i += 4) {
        const auto* source = reinterpret_cast<const float*>(in + 2 * i);
        // The float type serves just to reach the shuffle that picks 32-bit entries from two
        // registers; no arithmetic is done, so the bits stay as they are.
        const __m128 a = _mm_loadu_ps(source);
        const __m128 b = _mm_loadu_ps(source + 4);
        // Lane k of even and odd receives entries 2k and 2k + 1 of this block, the two that merge
        // into output i + k.
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128i low = _mm_min_epi16(even, odd);
        const __m128i high = _mm_max_epi16(even, odd);
        // Both halves of each entry went through min and max, so the mask keeps the minimum of the
        // mMin halves and the maximum of the mMax halves.
        const __m128i merged = _mm_or_si128(_mm_and_si128(minimumLanes, low), _mm_andnot_si128(minimumLanes, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), merged);
    }
    MergePairsPlain(in + 2 * i, outCount - i, out + i);
}

constexpr PyramidKernels kSse2Kernels{"sse2", GroupMinMaxSse2, MergePairsSse2};

// Enables AVX2 for single functions while the rest of the file stays at the baseline. Functions
// marked with it may run only after HasAvx2 has returned true.
#define VELOCORE_AVX2 __attribute__((target("avx2")))

template <bool kMinimum>
VELOCORE_AVX2 inline __m256i Reduce256Pair(__m256i a, __m256i b) {
    return kMinimum ? _mm256_min_epi16(a, b) : _mm256_max_epi16(a, b);
}

template <bool kMinimum>
VELOCORE_AVX2 inline __m256i Reduce256(const __m256i* v) {
    const __m256i t0 = Reduce256Pair<kMinimum>(_mm256_unpacklo_epi16(v[0], v[1]), _mm256_unpackhi_epi16(v[0], v[1]));
    const __m256i t1 = Reduce256Pair<kMinimum>(_mm256_unpacklo_epi16(v[2], v[3]), _mm256_unpackhi_epi16(v[2], v[3]));
    const __m256i t2 = Reduce256Pair<kMinimum>(_mm256_unpacklo_epi16(v[4], v[5]), _mm256_unpackhi_epi16(v[4], v[5]));
    const __m256i t3 = Reduce256Pair<kMinimum>(_mm256_unpacklo_epi16(v[6], v[7]), _mm256_unpackhi_epi16(v[6], v[7]));
    const __m256i u0 = Reduce256Pair<kMinimum>(_mm256_unpacklo_epi32(t0, t1), _mm256_unpackhi_epi32(t0, t1));
    const __m256i u1 = Reduce256Pair<kMinimum>(_mm256_unpacklo_epi32(t2, t3), _mm256_unpackhi_epi32(t2, t3));
    return Reduce256Pair<kMinimum>(_mm256_unpacklo_epi64(u0, u1), _mm256_unpackhi_epi64(u0, u1));
}

// Sixteen groups per round: groups j and j + 8 share a vector (j in the low 128-bit lane), so that the in-lane
// reduction ends with groups 0-7 in the low lane and 8-15 in the high lane.
VELOCORE_AVX2 void GroupMinMaxAvx2(const int16_t* samples, uint64_t groupCount, MinMax* out) {
    uint64_t g = 0;
    for (; g + 16 <= groupCount; g += 16) {
        __m256i lows[8];
        __m256i highs[8];
        const auto* groups = reinterpret_cast<const __m256i*>(samples + 16 * g);
        for (int j = 0; j < 8; ++j) {
            const __m256i first = _mm256_loadu_si256(groups + j);
            const __m256i second = _mm256_loadu_si256(groups + j + 8);
            // Selector 0x20 joins the low lanes of both registers and 0x31 the high lanes, so
            // halvesA holds the first eight samples of groups j and j + 8, and halvesB their last
            // eight.
            const __m256i halvesA = _mm256_permute2x128_si256(first, second, 0x20);
            const __m256i halvesB = _mm256_permute2x128_si256(first, second, 0x31);
            lows[j] = _mm256_min_epi16(halvesA, halvesB);
            highs[j] = _mm256_max_epi16(halvesA, halvesB);
        }
        const __m256i low = Reduce256<true>(lows);
        const __m256i high = Reduce256<false>(highs);
        const __m256i pairsA = _mm256_unpacklo_epi16(low, high); // groups 0-3 | 8-11
        const __m256i pairsB = _mm256_unpackhi_epi16(low, high); // groups 4-7 | 12-15
        auto* target = reinterpret_cast<__m256i*>(out + g);
        // Output must be in group order: the low lanes give groups 0-7, the high lanes 8-15.
        _mm256_storeu_si256(target, _mm256_permute2x128_si256(pairsA, pairsB, 0x20));
        _mm256_storeu_si256(target + 1, _mm256_permute2x128_si256(pairsA, pairsB, 0x31));
    }
    // Leave no dirty upper vector state behind: legacy SSE code run after it (here and anywhere in the process)
    // would pay for it. The compiler does not always do this before a tail call.
    _mm256_zeroupper();
    // At most 15 groups remain. For a groupCount of 31, 16 are done above, 8 by SSE2 and 7 by the
    // plain loop.
    GroupMinMaxSse2(samples + 16 * g, groupCount - g, out + g);
}

VELOCORE_AVX2 void MergePairsAvx2(const MinMax* in, uint64_t outCount, MinMax* out) {
    uint64_t i = 0;
    for (; i + 8 <= outCount; i += 8) {
        const auto* source = reinterpret_cast<const float*>(in + 2 * i);
        const __m256 a = _mm256_loadu_ps(source);
        const __m256 b = _mm256_loadu_ps(source + 8);
        // Per 128-bit lane: entries 0, 2 of a, then 0, 2 of b (and 1, 3 for the odd ones).
        const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        // Mask 0xAA takes the odd 16-bit lanes, the mMax halves, from the maxima and the even ones
        // from the minima.
        const __m256i merged = _mm256_blend_epi16(_mm256_min_epi16(even, odd), _mm256_max_epi16(even, odd), 0xAA);
        // Lanes hold outputs 0, 1, 4, 5 | 2, 3, 6, 7 as 64-bit pairs; put them in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_permute4x64_epi64(merged, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    // Needed here too, since the SSE2 function runs next.
    _mm256_zeroupper();
    MergePairsSse2(in + 2 * i, outCount - i, out + i);
}

constexpr PyramidKernels kAvx2Kernels{"avx2", GroupMinMaxAvx2, MergePairsAvx2};

bool HasAvx2() {
    // Makes the query below valid even when it runs before static constructors have finished.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

} // namespace

const PyramidKernels& GetPyramidKernels() {
#ifdef VELOCORE_PYRAMID_X86
    // The processor is queried once, on the first call, and the initialisation is thread-safe. The
    // tables have static storage, so the reference stays valid.
    static const PyramidKernels& chosen = HasAvx2() ? kAvx2Kernels : kSse2Kernels;
    return chosen;
#else
    return kPlainKernels;
#endif
}

std::vector<const PyramidKernels*> GetSupportedPyramidKernels() {
    // The order runs from plain to widest, and the pointers refer to static tables that the caller
    // must not free.
    std::vector<const PyramidKernels*> kernels{&kPlainKernels};
#ifdef VELOCORE_PYRAMID_X86
    kernels.push_back(&kSse2Kernels);
    if (HasAvx2()) {
        kernels.push_back(&kAvx2Kernels);
    }
#endif
    return kernels;
}

} // namespace Tervan::Graph::Detail
