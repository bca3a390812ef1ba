#pragma once

#include "sample_data/MinMax.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Tervan::Graph::Detail {

// Pyramid entries in one 64-byte cache line.
constexpr uint32_t kNodesPerLine = 16;
static_assert(sizeof(MinMax) * kNodesPerLine == 64);

// Work on blocks of 16 consecutive samples, all 16 readable, of which only the lanes [begin, end) count. Used for
// the partial groups at the ends of a query: a masked block costs the same whatever part of it counts, so these
// have no loop whose length depends on the query, and no branch to mispredict.

#if defined(__SSE2__)

namespace BlockDetail {

// All ones in the 16-bit lanes whose index (0-7 in the first vector, 8-15 in the second) lies in [begin, end).
inline void LaneMasks(uint32_t begin, uint32_t end, __m128i& first, __m128i& second) {
    const __m128i low = _mm_set1_epi16(static_cast<int16_t>(begin) - 1);
    const __m128i high = _mm_set1_epi16(static_cast<int16_t>(end));
    const __m128i lanes0 = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i lanes1 = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    first = _mm_and_si128(_mm_cmpgt_epi16(lanes0, low), _mm_cmpgt_epi16(high, lanes0));
    second = _mm_and_si128(_mm_cmpgt_epi16(lanes1, low), _mm_cmpgt_epi16(high, lanes1));
}

inline __m128i Select(__m128i mask, __m128i value, __m128i otherwise) {
    return _mm_or_si128(_mm_and_si128(mask, value), _mm_andnot_si128(mask, otherwise));
}

// Folds the lanes of a block into running minimum and maximum vectors.
inline void Accumulate(const int16_t* block, uint32_t begin, uint32_t end, __m128i& minimum, __m128i& maximum) {
    __m128i mask0;
    __m128i mask1;
    LaneMasks(begin, end, mask0, mask1);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8));
    const __m128i top = _mm_set1_epi16(32767);
    const __m128i bottom = _mm_set1_epi16(-32768);
    minimum = _mm_min_epi16(minimum, _mm_min_epi16(Select(mask0, a, top), Select(mask1, b, top)));
    maximum = _mm_max_epi16(maximum, _mm_max_epi16(Select(mask0, a, bottom), Select(mask1, b, bottom)));
}

inline MinMax Horizontal(__m128i minimum, __m128i maximum) {
    minimum = _mm_min_epi16(minimum, _mm_shuffle_epi32(minimum, 0x4E));
    maximum = _mm_max_epi16(maximum, _mm_shuffle_epi32(maximum, 0x4E));
    minimum = _mm_min_epi16(minimum, _mm_shuffle_epi32(minimum, 0xB1));
    maximum = _mm_max_epi16(maximum, _mm_shuffle_epi32(maximum, 0xB1));
    minimum = _mm_min_epi16(minimum, _mm_shufflelo_epi16(minimum, 0xB1));
    maximum = _mm_max_epi16(maximum, _mm_shufflelo_epi16(maximum, 0xB1));
    return MinMax(static_cast<int16_t>(_mm_cvtsi128_si32(minimum)), static_cast<int16_t>(_mm_cvtsi128_si32(maximum)));
}

} // namespace BlockDetail

// The extremes of lanes [beginA, endA) of block A and [beginB, endB) of block B together.
inline MinMax MinMaxOfBlocks(
    const int16_t* blockA, uint32_t beginA, uint32_t endA, const int16_t* blockB, uint32_t beginB, uint32_t endB) {
    __m128i minimum = _mm_set1_epi16(32767);
    __m128i maximum = _mm_set1_epi16(-32768);
    BlockDetail::Accumulate(blockA, beginA, endA, minimum, maximum);
    BlockDetail::Accumulate(blockB, beginB, endB, minimum, maximum);
    return BlockDetail::Horizontal(minimum, maximum);
}

namespace BlockDetail {

// {32767, -32768}: the empty pair as one entry lane.
inline __m128i EmptyEntries() {
    return _mm_set1_epi32(static_cast<int>(0x80007FFFu));
}

// All ones in the 32-bit lanes whose index (from `lanes`) lies in [begin, end).
inline __m128i EntryMask(__m128i lanes, uint32_t begin, uint32_t end) {
    return _mm_and_si128(_mm_cmpgt_epi32(lanes, _mm_set1_epi32(static_cast<int>(begin) - 1)),
                         _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(end)), lanes));
}

// Folds running entry vectors: folding whole lanes keeps minima in the low halves and maxima in the high ones.
inline MinMax FoldEntries(__m128i minimum, __m128i maximum) {
    minimum = _mm_min_epi16(minimum, _mm_shuffle_epi32(minimum, 0x4E));
    maximum = _mm_max_epi16(maximum, _mm_shuffle_epi32(maximum, 0x4E));
    minimum = _mm_min_epi16(minimum, _mm_shuffle_epi32(minimum, 0xB1));
    maximum = _mm_max_epi16(maximum, _mm_shuffle_epi32(maximum, 0xB1));
    return MinMax(static_cast<int16_t>(_mm_cvtsi128_si32(minimum)),
                  static_cast<int16_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(maximum)) >> 16));
}

} // namespace BlockDetail

// The extremes of entries [begin, end) of a run of kNodesPerLine pyramid entries, all readable. Each entry is one
// 32-bit lane, minimum in its low half; lanes outside the range are replaced by the empty pair.
inline MinMax MinMaxOfNodes(const MinMax* nodes, uint32_t begin, uint32_t end) {
    const __m128i empty = BlockDetail::EmptyEntries();
    __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    __m128i minimum = empty;
    __m128i maximum = empty;
    for (uint32_t i = 0; i < kNodesPerLine; i += 4) {
        const __m128i entries =
            BlockDetail::Select(BlockDetail::EntryMask(lanes, begin, end),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(nodes + i)), empty);
        minimum = _mm_min_epi16(minimum, entries);
        maximum = _mm_max_epi16(maximum, entries);
        lanes = _mm_add_epi32(lanes, _mm_set1_epi32(4));
    }
    return BlockDetail::FoldEntries(minimum, maximum);
}

// MinMaxOfNodes of entries [0, split) and of entries [begin, end) of the same run, reading it once.
inline std::pair<MinMax, MinMax> SplitNodes(const MinMax* nodes, uint32_t split, uint32_t begin, uint32_t end) {
    const __m128i empty = BlockDetail::EmptyEntries();
    __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    __m128i beforeMinimum = empty;
    __m128i beforeMaximum = empty;
    __m128i afterMinimum = empty;
    __m128i afterMaximum = empty;
    for (uint32_t i = 0; i < kNodesPerLine; i += 4) {
        const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nodes + i));
        const __m128i before = BlockDetail::Select(BlockDetail::EntryMask(lanes, 0, split), loaded, empty);
        const __m128i after = BlockDetail::Select(BlockDetail::EntryMask(lanes, begin, end), loaded, empty);
        beforeMinimum = _mm_min_epi16(beforeMinimum, before);
        beforeMaximum = _mm_max_epi16(beforeMaximum, before);
        afterMinimum = _mm_min_epi16(afterMinimum, after);
        afterMaximum = _mm_max_epi16(afterMaximum, after);
        lanes = _mm_add_epi32(lanes, _mm_set1_epi32(4));
    }
    return {BlockDetail::FoldEntries(beforeMinimum, beforeMaximum),
            BlockDetail::FoldEntries(afterMinimum, afterMaximum)};
}

// The first lane in [begin, end) whose sample is strictly above (kAbove) or below the threshold, or 16.
template <bool kAbove>
inline uint32_t FirstMatchInBlock(const int16_t* block, uint32_t begin, uint32_t end, int16_t threshold) {
    const __m128i limit = _mm_set1_epi16(threshold);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8));
    const __m128i matchA = kAbove ? _mm_cmpgt_epi16(a, limit) : _mm_cmpgt_epi16(limit, a);
    const __m128i matchB = kAbove ? _mm_cmpgt_epi16(b, limit) : _mm_cmpgt_epi16(limit, b);
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(matchA, matchB)));
    bits &= (0xFFFFu << begin) & (0xFFFFu >> (16 - end));
    return bits == 0 ? 16 : static_cast<uint32_t>(__builtin_ctz(bits));
}

// Merges pyramid entries chosen by flags into a running pair, two entries a step, without branches. Maxima are kept
// bit-inverted (~x reverses the order of 16-bit values), so that one vector minimum merges both halves of a pair.
class PairAccumulator {
public:
    explicit PairAccumulator(MinMax start) : mAccumulator(_mm_cvtsi32_si128(static_cast<int>(Encode(start)))) {
        mAccumulator = _mm_unpacklo_epi32(mAccumulator, _mm_set1_epi32(static_cast<int>(kNeutral)));
    }

    void Merge(MinMax a, uint32_t takeA, MinMax b, uint32_t takeB) {
        const uint64_t both = uint64_t{Choose(a, takeA)} | (uint64_t{Choose(b, takeB)} << 32);
        mAccumulator = _mm_min_epi16(mAccumulator, _mm_cvtsi64_si128(static_cast<long long>(both)));
    }

    MinMax Result() const {
        const __m128i folded = _mm_min_epi16(mAccumulator, _mm_shuffle_epi32(mAccumulator, 0x55));
        const auto bits = static_cast<uint32_t>(_mm_cvtsi128_si32(folded));
        return MinMax(static_cast<int16_t>(bits & 0xFFFF), static_cast<int16_t>(~(bits >> 16)));
    }

private:
    // {32767, ~(-32768)}: the empty pair, encoded.
    static constexpr uint32_t kNeutral = 0x7FFF7FFF;

    static uint32_t Encode(MinMax pair) {
        return static_cast<uint16_t>(pair.mMin) | (uint32_t{static_cast<uint16_t>(~pair.mMax)} << 16);
    }
    // The encoded pair when take is 1, the neutral value when it is 0.
    static uint32_t Choose(MinMax pair, uint32_t take) {
        const uint32_t mask = 0u - take;
        return (Encode(pair) & mask) | (kNeutral & ~mask);
    }

    __m128i mAccumulator;
};

#else

inline MinMax MinMaxOfBlocks(
    const int16_t* blockA, uint32_t beginA, uint32_t endA, const int16_t* blockB, uint32_t beginB, uint32_t endB) {
    MinMax result;
    for (uint32_t i = beginA; i < endA; ++i) {
        result.Merge(MinMax(blockA[i], blockA[i]));
    }
    for (uint32_t i = beginB; i < endB; ++i) {
        result.Merge(MinMax(blockB[i], blockB[i]));
    }
    return result;
}

inline MinMax MinMaxOfNodes(const MinMax* nodes, uint32_t begin, uint32_t end) {
    MinMax result;
    for (uint32_t i = begin; i < end; ++i) {
        result.Merge(nodes[i]);
    }
    return result;
}

inline std::pair<MinMax, MinMax> SplitNodes(const MinMax* nodes, uint32_t split, uint32_t begin, uint32_t end) {
    return {MinMaxOfNodes(nodes, 0, split), MinMaxOfNodes(nodes, begin, end)};
}

template <bool kAbove>
inline uint32_t FirstMatchInBlock(const int16_t* block, uint32_t begin, uint32_t end, int16_t threshold) {
    for (uint32_t i = begin; i < end; ++i) {
        if (kAbove ? block[i] > threshold : block[i] < threshold) {
            return i;
        }
    }
    return 16;
}

class PairAccumulator {
public:
    explicit PairAccumulator(MinMax start) : mPair(start) {}
    void Merge(MinMax a, uint32_t takeA, MinMax b, uint32_t takeB) {
        mPair.Merge(takeA ? a : MinMax());
        mPair.Merge(takeB ? b : MinMax());
    }
    MinMax Result() const { return mPair; }

private:
    MinMax mPair;
};

#endif

} // namespace Tervan::Graph::Detail
