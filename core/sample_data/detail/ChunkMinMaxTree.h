#pragma once

#include "sample_data/MinMax.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace Tervan::Graph::Detail {

// Chunks that know the extremes of all their samples get a min/max tree in the chunk table.
template <typename T>
concept ChunkWithTotalMinMax = requires(const T& chunk) {
    { chunk.GetTotalMinMax() } -> std::same_as<MinMax>;
};

// The min/max tree over the 65536 chunk slots of one chunk-table leaf, so that the extremes of any run of whole
// chunks cost a few node reads per level instead of one read per chunk. Level 0 holds each slot's extremes, every
// further level one node per 16 nodes of the level below, up to one node for the whole leaf.
//
// A node is written once, when the last slot it covers is recorded, and never changes; so a reader may use, without a
// lock, every node whose slots all lie in a run it already saw recorded.
class ChunkMinMaxTree {
public:
    static constexpr uint64_t kSlots = 65536;
    static constexpr unsigned kFanOut = 16;
    static constexpr unsigned kLevels = 5;
    static constexpr std::array<uint64_t, kLevels> kLevelOffsets{0, 65536, 65536 + 4096, 65536 + 4096 + 256,
                                                                 65536 + 4096 + 256 + 16};
    static constexpr uint64_t kNodeCount = kLevelOffsets[kLevels - 1] + 1;
    static constexpr size_t kBytes = kNodeCount * sizeof(MinMax);

    // Records the extremes of a slot, slots in order, and completes every node that slot closes.
    static void Record(MinMax* nodes, uint64_t slot, MinMax value) noexcept {
        nodes[slot] = value;
        uint64_t closed = slot + 1;
        for (unsigned level = 1; level < kLevels && closed % kFanOut == 0; ++level) {
            closed /= kFanOut;
            const MinMax* children = nodes + kLevelOffsets[level - 1] + (closed - 1) * kFanOut;
            nodes[kLevelOffsets[level] + closed - 1] = MergeRun(children, children + kFanOut, MinMax{});
        }
    }

    // The extremes of slots [first, end), all recorded.
    static MinMax Query(const MinMax* nodes, uint64_t first, uint64_t end) noexcept {
        MinMax result;
        for (unsigned level = 0;; ++level) {
            const MinMax* row = nodes + kLevelOffsets[level];
            const uint64_t alignedFirst = (first + kFanOut - 1) / kFanOut * kFanOut;
            const uint64_t alignedEnd = end / kFanOut * kFanOut;
            if (level + 1 == kLevels || alignedFirst >= alignedEnd) {
                return MergeRun(row + first, row + end, result);
            }
            result = MergeRun(row + first, row + alignedFirst, result);
            result = MergeRun(row + alignedEnd, row + end, result);
            first = alignedFirst / kFanOut;
            end = alignedEnd / kFanOut;
        }
    }

private:
    static MinMax MergeRun(const MinMax* first, const MinMax* last, MinMax into) noexcept {
        for (; first != last; ++first) {
            into.Merge(*first);
        }
        return into;
    }
};

} // namespace Tervan::Graph::Detail
