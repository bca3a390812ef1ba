#include "sample_data/AnalogData.h"

#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"
#include "sample_data/detail/ChunkBlock.h"
#include "sample_data/detail/PyramidKernels.h"
#include "sample_data/detail/SampleBlocks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogData, "Tervan::Graph::AnalogData")

namespace Detail {

namespace {

constexpr uint32_t kGroupSize = 16;
// Enough for every chunk below 2^32 samples (at most 29 levels).
constexpr uint32_t kMaxLevels = 32;
// Pyramid levels of at most this many nodes are not worth a prefetch.
constexpr uint32_t kCachedLevelSize = 256;
// Ranges that reach a chunk's start or end, or cross a boundary of the blocks of 4,096 samples (the level-8 nodes),
// are answered per block. Each end inside a block costs three cache lines: the samples of its group, the level-0
// entries of its line (16 groups, a level-4 node), and the 16 level-4 entries of its block. Whole blocks are the
// extremes kept at block boundaries, or a short walk from level 8 whose few nodes stay cached.
constexpr uint32_t kLineLevel = 4;
constexpr uint32_t kLineGroups = uint32_t{1} << kLineLevel;
constexpr uint32_t kLineSamples = kGroupSize * kLineGroups;
constexpr uint32_t kBlockLevel = 8;
constexpr uint32_t kBlockGroups = uint32_t{1} << kBlockLevel;
constexpr uint32_t kBlockLines = kBlockGroups / kLineGroups;
constexpr uint32_t kBlockSamples = kGroupSize * kBlockGroups;
static_assert(kLineGroups == kNodesPerLine && kBlockLines == kNodesPerLine);

struct AboveThreshold {
    static constexpr bool kAbove = true;
    int16_t mThreshold;
    bool Sample(int16_t value) const { return value > mThreshold; }
    // Some sample under the node is above the threshold.
    bool Node(const MinMax& node) const { return node.mMax > mThreshold; }
};

struct BelowThreshold {
    static constexpr bool kAbove = false;
    int16_t mThreshold;
    bool Sample(int16_t value) const { return value < mThreshold; }
    bool Node(const MinMax& node) const { return node.mMin < mThreshold; }
};

// A hint to load the line holding `address`. Not __builtin_prefetch: the compiler deems a function that only
// prefetches free of effects and drops every call to it, so PrefetchMinMax came out empty.
inline void Prefetch(const void* address) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
#endif
}

// What a partial group that contributes no sample is read from instead of the chunk's samples: always cached, so a
// query does not pay for a cold line it does not use.
alignas(32) constexpr std::array<int16_t, kGroupSize> kIdleBlock{};
// The same for a pyramid node a walk does not take: the empty pair, which changes nothing merged.
constexpr MinMax kIdleNode{};
// The same for a run of 16 pyramid entries.
alignas(64) constexpr std::array<MinMax, kNodesPerLine> kIdleLine{};

// Entries are stored and streamed as their two 16-bit values, minimum first.
static_assert(sizeof(MinMax) == 2 * sizeof(int16_t) && offsetof(MinMax, mMin) == 0 &&
              offsetof(MinMax, mMax) == sizeof(int16_t));

} // namespace

// The level sizes follow from the sample count alone: level 0 has one entry per complete group of 16 samples, each
// further level half the entries of the one below (rounded down), up to the first level with at most one entry.
struct PyramidShape {
    uint32_t mLevelCount = 0;
    std::array<uint32_t, kMaxLevels> mSizes{};
    std::array<uint32_t, kMaxLevels> mOffsets{};
    uint32_t mTotal = 0;

    explicit PyramidShape(uint32_t sampleCount) {
        uint32_t size = sampleCount / kGroupSize;
        Append(size);
        do {
            size /= 2;
            Append(size);
        } while (size > 1);
    }

private:
    void Append(uint32_t size) {
        mOffsets[mLevelCount] = mTotal;
        mSizes[mLevelCount] = size;
        mTotal += size;
        ++mLevelCount;
    }
};

class AnalogDataInternals {
public:
    explicit AnalogDataInternals(std::shared_ptr<const std::vector<int16_t>> samples)
        : mData(CheckedSamples(samples).data()),
          mCount(static_cast<uint32_t>(samples->size())),
          mShape(mCount),
          mEntries(AllocateEntries(mShape.mTotal)) {
        const PyramidKernels& kernels = GetPyramidKernels();
        kernels.mGroupMinMax(mData, mShape.mSizes[0], Level(0));
        for (uint32_t level = 1; level < mShape.mLevelCount; ++level) {
            kernels.mMergePairs(Level(level - 1), mShape.mSizes[level], Level(level));
        }
        mFillCount = mShape.mSizes[0];
        mTrailing = TrailingMinMax();
        mTotal = GetMinMax({0, mCount});
        KeepBlockBoundaries();
        mMemoryBytes = ObjectBytes() + samples->capacity() * sizeof(int16_t) + mEntries.Footprint() + BoundaryBytes();
        mSampleOwner = std::move(samples);
    }

    explicit AnalogDataInternals(DeserializationStream& stream)
        : mSampleOwner(ReadSamples(stream)),
          mData(static_cast<const int16_t*>(static_cast<const ChunkBlock*>(mSampleOwner.get())->Data())),
          mCount(static_cast<uint32_t>(static_cast<const ChunkBlock*>(mSampleOwner.get())->Size() / sizeof(int16_t))),
          mShape(mCount),
          mEntries(AllocateEntries(mShape.mTotal)) {
        if (const auto levels = stream.Read<uint64_t>(); levels != mShape.mLevelCount) {
            stream.Refuse("an analog chunk of " + std::to_string(mCount) + " samples gives " + std::to_string(levels) +
                          " levels, not " + std::to_string(mShape.mLevelCount));
        }
        for (uint32_t level = 0; level < mShape.mLevelCount; ++level) {
            const auto size = stream.Read<uint64_t>();
            if (size != mShape.mSizes[level] || size > stream.GetRemainingBytes() / sizeof(MinMax)) {
                stream.Refuse("an analog chunk of " + std::to_string(mCount) + " samples gives level " +
                              std::to_string(level) + " " + std::to_string(size) + " entries, not " +
                              std::to_string(mShape.mSizes[level]));
            }
            stream.ReadArray(std::span<int16_t>(reinterpret_cast<int16_t*>(Level(level)), 2 * size));
        }
        mFillCount = stream.Read<uint32_t>();
        mTrailing = TrailingMinMax();
        // From the pyramid as read, so that it answers exactly as a query over all the samples does.
        mTotal = GetMinMax({0, mCount});
        // The kept extremes answer as the walk does only over a pyramid whose every node merges its two below;
        // one that does not (damaged input of the right shape) is walked as stored.
        if (LevelsAreConsistent()) {
            KeepBlockBoundaries();
        }
        // The stored figure is not trusted: the chunk counts what it holds, which its sizes alone decide.
        stream.Read<uint64_t>();
        mMemoryBytes = ObjectBytes() + static_cast<const ChunkBlock*>(mSampleOwner.get())->Footprint() +
                       mEntries.Footprint() + BoundaryBytes();
    }

    uint64_t GetMemoryBytes() const { return mMemoryBytes; }
    uint64_t GetSampleCount() const { return mCount; }
    std::span<const int16_t> GetSamples() const { return {mData, mCount}; }
    MinMax GetTotalMinMax() const { return mTotal; }

    void PrefetchMinMax(SampleInterval range) const noexcept {
        if (range.mBegin < 0 || range.mBegin >= range.mEnd || range.mEnd > int64_t{mCount}) {
            return;
        }
        const auto first = static_cast<uint32_t>(range.mBegin);
        const auto end = static_cast<uint32_t>(range.mEnd);
        // The samples of the partial groups at both ends (see GetMinMax).
        if (end - first < kGroupSize) {
            PrefetchGroup(mCount < kGroupSize ? 0 : std::min(first, mCount - kGroupSize));
            return;
        }
        if (AnsweredByBlocks(first, end)) {
            // The walk from level 8 between the ends reads the small top levels, which stay cached.
            for (const uint32_t at : {first, end}) {
                if (at != 0 && at != mCount) {
                    PrefetchAroundInBlock(at);
                }
            }
            return;
        }
        const uint32_t alignedFirst = (first + kGroupSize - 1) & ~(kGroupSize - 1);
        const uint32_t alignedEnd = end & ~(kGroupSize - 1);
        const bool toEnd = end == mCount;
        if (alignedFirst != first) {
            PrefetchGroup(first & ~(kGroupSize - 1));
        }
        if (alignedEnd != end && !toEnd) {
            PrefetchGroup(alignedEnd + kGroupSize <= mCount ? alignedEnd : end - kGroupSize);
        }
        uint32_t low = alignedFirst / kGroupSize;
        uint32_t high = alignedEnd / kGroupSize;
        // The nodes GetMinMax's walk takes, but for the small top levels, which the chunks in use keep cached.
        for (uint32_t level = 0; low != high && mShape.mSizes[level] > kCachedLevelSize; ++level) {
            const MinMax* nodes = Level(level);
            const uint32_t takeLow = low & 1;
            const uint32_t takeHigh = high & 1;
            Prefetch(takeLow ? nodes + low : &kIdleNode);
            Prefetch(takeHigh ? nodes + high - 1 : &kIdleNode);
            low = (low + takeLow) / 2;
            high = (high - takeHigh) / 2;
        }
    }

    void PrefetchMinMaxAround(uint64_t sample) const noexcept {
        if (sample == 0 || sample >= mCount) {
            return;
        }
        const auto at = static_cast<uint32_t>(sample);
        if (mBlockBoundaries) {
            PrefetchAroundInBlock(at);
            return;
        }
        PrefetchMinMax({0, at});
        PrefetchMinMax({at, mCount});
    }

    int16_t GetSample(uint64_t index) const {
        if (index >= mCount) {
            throw std::out_of_range("AnalogData::GetSample: index outside the chunk");
        }
        return mData[index];
    }

    MinMax GetMinMax(SampleInterval range) const {
        if (range.mBegin < 0 || range.mBegin > range.mEnd || range.mEnd > int64_t{mCount}) {
            throw std::out_of_range("AnalogData::GetMinMax: range outside the chunk");
        }
        const auto first = static_cast<uint32_t>(range.mBegin);
        const auto end = static_cast<uint32_t>(range.mEnd);
        if (end - first < kGroupSize) {
            if (mCount < kGroupSize) {
                MinMax result;
                for (uint32_t i = first; i < end; ++i) {
                    result.Merge(MinMax(mData[i], mData[i]));
                }
                return result;
            }
            const uint32_t block = std::min(first, mCount - kGroupSize);
            return MinMaxOfBlocks(mData + block, first - block, end - block, mData + block, 0, 0);
        }
        if (AnsweredByBlocks(first, end)) {
            return MinMaxByBlocks(first, end);
        }
        const uint32_t alignedFirst = (first + kGroupSize - 1) & ~(kGroupSize - 1);
        const uint32_t alignedEnd = end & ~(kGroupSize - 1);
        // The partial groups at both ends, as the first 16 samples of the range and the last 16. One that holds no
        // sample of the range is not read, and the samples past the last group come with the chunk: a range from
        // the start or to the end of the chunk, as at column edges, then reads no cold line at the far end.
        // Each is read as its own group where it has one (the range holds 16 samples from its first, so the group
        // of its first sample is complete), so that a query reads the one line or two holding that group only.
        const bool toEnd = end == mCount;
        const uint32_t headFrom = first % kGroupSize;
        const int16_t* head = alignedFirst != first ? mData + (first - headFrom) : kIdleBlock.data();
        const int16_t* tail = kIdleBlock.data();
        uint32_t tailFrom = kGroupSize;
        uint32_t tailEnd = kGroupSize;
        if (alignedEnd != end && !toEnd) {
            if (alignedEnd + kGroupSize <= mCount) {
                tail = mData + alignedEnd;
                tailFrom = 0;
                tailEnd = end - alignedEnd;
            } else {
                // The samples past the last complete group, as the last lanes of the range's last 16.
                tail = mData + end - kGroupSize;
                tailFrom = alignedEnd - (end - kGroupSize);
            }
        }
        MinMax result = MinMaxOfBlocks(head, headFrom, alignedFirst != first ? kGroupSize : 0, tail, tailFrom, tailEnd);
        result.Merge(toEnd ? mTrailing : MinMax());
        // The groups between them, as the level-0 nodes [low, high).
        return Walk(0, alignedFirst / kGroupSize, alignedEnd / kGroupSize, result);
    }

    std::pair<MinMax, MinMax> GetMinMaxAround(uint64_t sample) const {
        if (sample > mCount) {
            throw std::out_of_range("AnalogData::GetMinMaxAround: sample outside the chunk");
        }
        const auto at = static_cast<uint32_t>(sample);
        if (mBlockBoundaries && at != 0 && at != mCount) {
            auto [before, after] = AroundInBlock<true, true>(at);
            before.Merge(mBlockBoundaries[at / kBlockSamples].mBefore);
            after.Merge(mBlockBoundaries[at / kBlockSamples].mAfter);
            return {before, after};
        }
        return {GetMinMax({0, at}), GetMinMax({at, mCount})};
    }

    template <typename Match>
    int64_t FindFirst(uint32_t start, Match match) const {
        if (start >= mCount) {
            return AnalogData::kNoMatch;
        }
        if (mCount - start <= 2 * kGroupSize) {
            return Scan(start, mCount, match);
        }
        // More than 32 samples remain, so 16 from the start are readable, and so are the 16 at any group.
        const uint32_t alignedStart = (start + kGroupSize - 1) & ~(kGroupSize - 1);
        if (const uint32_t lane =
                FirstMatchInBlock<Match::kAbove>(mData + start, 0, alignedStart - start, match.mThreshold);
            lane < kGroupSize) {
            return start + lane;
        }
        // Climb while at least two nodes remain on a level, testing on the way the odd node that has no parent in
        // the range; then come down, at each level taking the first child that may match.
        uint32_t level = 0;
        uint32_t index = alignedStart / kGroupSize;
        uint32_t result;
        for (;;) {
            const uint32_t size = mShape.mSizes[level];
            const MinMax* nodes = Level(level);
            // index < size here, so node index exists; testing it whatever the parity avoids a random branch.
            const uint32_t odd = index & 1;
            if (odd & static_cast<uint32_t>(match.Node(nodes[index]))) {
                result = index;
                break;
            }
            index += odd;
            if (size - index >= 2) {
                index /= 2;
                ++level;
                continue;
            }
            result = FirstNode(nodes, index, size, match);
            break;
        }
        while (level > 0) {
            --level;
            result = FirstNode(Level(level), 2 * result, mShape.mSizes[level], match);
        }
        const uint32_t groupCount = mShape.mSizes[0];
        if (result < groupCount) {
            const uint32_t lane =
                FirstMatchInBlock<Match::kAbove>(mData + result * kGroupSize, 0, kGroupSize, match.mThreshold);
            if (lane < kGroupSize) {
                return result * kGroupSize + lane;
            }
            // A node that promised a match its samples do not hold (a damaged restored pyramid): scan on.
            return Scan((result + 1) * kGroupSize, mCount, match);
        }
        // The trailing samples that belong to no group, as lanes of the last 16 samples.
        const uint32_t block = mCount - kGroupSize;
        const uint32_t lane = FirstMatchInBlock<Match::kAbove>(mData + block, groupCount * kGroupSize - block,
                                                               kGroupSize, match.mThreshold);
        return lane < kGroupSize ? int64_t{block} + lane : AnalogData::kNoMatch;
    }

    void Serialize(SerializationStream& stream) const {
        stream.Write<uint64_t>(mCount);
        stream.WriteArray(std::span<const int16_t>(mData, mCount));
        stream.Write<uint64_t>(mShape.mLevelCount);
        for (uint32_t level = 0; level < mShape.mLevelCount; ++level) {
            const uint32_t size = mShape.mSizes[level];
            stream.Write<uint64_t>(size);
            stream.WriteArray(
                std::span<const int16_t>(reinterpret_cast<const int16_t*>(Level(level)), size_t{2} * size));
        }
        stream.Write<uint32_t>(mFillCount);
        stream.Write<uint64_t>(mMemoryBytes);
    }

private:
    // The lines of the group of 16 samples from `from`.
    void PrefetchGroup(uint32_t from) const noexcept {
        Prefetch(mData + from);
        Prefetch(mData + std::min(from + kGroupSize, mCount) - 1);
    }

    // What BeforeInBlock and AfterInBlock read, and the block's kept extremes: the samples of the group holding `at`,
    // the level-0 entries of its line and the line entries of its block.
    void PrefetchAroundInBlock(uint32_t at) const noexcept {
        PrefetchGroup(std::min(at & ~(kGroupSize - 1), mCount - kGroupSize));
        Prefetch(Level(0) + at / kLineSamples * kLineGroups);
        Prefetch(Level(kLineLevel) + at / kBlockSamples * kBlockLines);
        Prefetch(&mBlockBoundaries[at / kBlockSamples]);
    }

    // Whether a range of 16 samples or more is answered per block: where the extremes are kept, for a range that
    // reaches one end of the chunk but not both, or crosses a block boundary.
    bool AnsweredByBlocks(uint32_t first, uint32_t end) const {
        if (!mBlockBoundaries) {
            return false;
        }
        const bool toEnd = end == mCount;
        return first == 0 ? !toEnd : toEnd || first / kBlockSamples != end / kBlockSamples;
    }

    // A range as AnsweredByBlocks chooses: from `first` to the end of its block, the whole blocks up to the block
    // holding `end` (kept extremes from the start or to the end of the chunk, else a walk from level 8), and that
    // block's samples before `end`.
    MinMax MinMaxByBlocks(uint32_t first, uint32_t end) const {
        if (first == 0) {
            return Before(end);
        }
        if (end == mCount) {
            return After(first);
        }
        MinMax result = Walk(kBlockLevel, first / kBlockSamples + 1, end / kBlockSamples, AfterInBlock(first));
        result.Merge(BeforeInBlock(end));
        return result;
    }

    // `start` merged with the nodes that exactly cover nodes [low, high) of `level`, climbing while the bounds move
    // inward: an odd low bound takes node low, an odd high bound node high - 1. The parities are random, and
    // mispredicting them would cost more than the whole walk, so they choose without branches what is read: the node,
    // or the idle one, which spares reading lines out of the cache for nodes not taken.
    MinMax Walk(uint32_t level, uint32_t low, uint32_t high, MinMax start) const {
        PairAccumulator accumulator(start);
        for (; low != high; ++level) {
            const MinMax* nodes = Level(level);
            const uint32_t takeLow = low & 1;
            const uint32_t takeHigh = high & 1;
            accumulator.Merge(*(takeLow ? nodes + low : &kIdleNode), takeLow,
                              *(takeHigh ? nodes + high - 1 : &kIdleNode), takeHigh);
            low = (low + takeLow) / 2;
            high = (high - takeHigh) / 2;
        }
        return accumulator.Result();
    }

    // The extremes of samples [0, at), for at <= mCount, where the extremes are kept.
    MinMax Before(uint32_t at) const {
        MinMax result = mBlockBoundaries[at / kBlockSamples].mBefore;
        result.Merge(BeforeInBlock(at));
        return result;
    }

    // The extremes of samples [at, mCount), for at < mCount, where the extremes are kept.
    MinMax After(uint32_t at) const {
        MinMax result = AfterInBlock(at);
        result.Merge(mBlockBoundaries[at / kBlockSamples].mAfter);
        return result;
    }

    MinMax BeforeInBlock(uint32_t at) const { return AroundInBlock<true, false>(at).first; }
    MinMax AfterInBlock(uint32_t at) const { return AroundInBlock<false, true>(at).second; }

    // The extremes of the samples of the block holding `at` before it and from it on, each where asked for, reading
    // what both need once: the samples of the group holding `at`, the level-0 entries of its line before and after
    // that group, and the block's whole lines before and after that line. After `at` come the chunk's samples past
    // its whole lines, where they lie in the block.
    template <bool kBefore, bool kAfter>
    std::pair<MinMax, MinMax> AroundInBlock(uint32_t at) const {
        const uint32_t block = at / kBlockSamples;
        const uint32_t line = at / kLineSamples;
        const uint32_t group = at / kGroupSize;
        const uint32_t groups = mShape.mSizes[0];
        const uint32_t alignedAt = (at + kGroupSize - 1) & ~(kGroupSize - 1);
        const uint32_t blockFirstLine = block * kBlockLines;
        const uint32_t lineGroup = line * kLineGroups;

        // The group holding `at`, or the last 16 samples where it is the partial group past the last whole one;
        // not read where `at` starts a group.
        const uint32_t base = std::min(group * kGroupSize, mCount - kGroupSize);
        const int16_t* samples = at != group * kGroupSize ? mData + base : kIdleBlock.data();
        MinMax before;
        MinMax after;
        if constexpr (kBefore) {
            before = MinMaxOfBlocks(samples, group * kGroupSize - base, at - base, kIdleBlock.data(), 0, 0);
        }
        if constexpr (kAfter) {
            after = MinMaxOfBlocks(samples, at - base, std::min(alignedAt, mCount) - base, kIdleBlock.data(), 0, 0);
        }

        // Entry ranges [0, split) before and [from, to) after, in a run of 16 that is read only when one of them is
        // asked for and not empty.
        const auto split = [&](const MinMax* run, uint32_t splitAt, uint32_t from, uint32_t to) {
            const bool read = (kBefore && splitAt > 0) || (kAfter && from < to);
            const auto [runBefore, runAfter] =
                SplitNodes(read ? run : kIdleLine.data(), kBefore ? splitAt : 0, from, kAfter ? to : from);
            before.Merge(runBefore);
            after.Merge(runAfter);
        };
        split(Level(0) + lineGroup, group - lineGroup, alignedAt / kGroupSize - lineGroup,
              std::min(lineGroup + kLineGroups, groups) - lineGroup);
        split(Level(kLineLevel) + blockFirstLine, line - blockFirstLine, line + 1 - blockFirstLine,
              std::min(kBlockLines, mWholeLines - blockFirstLine));

        if constexpr (kAfter) {
            // Where `at` lies in the partial last line, the samples past its groups; where it lies before that line
            // in the same block, the whole line.
            if (line == mWholeLines) {
                after.Merge(alignedAt <= groups * kGroupSize ? mTrailing : MinMax());
            } else if (mWholeLines < blockFirstLine + kBlockLines) {
                after.Merge(mPartialLine);
            }
        }
        return {before, after};
    }

    // Whether every node above level 0 is the merge of its two children, as in a pyramid this chunk built.
    bool LevelsAreConsistent() const {
        const PyramidKernels& kernels = GetPyramidKernels();
        std::array<MinMax, 1024> merged;
        for (uint32_t level = 1; level < mShape.mLevelCount; ++level) {
            const MinMax* below = Level(level - 1);
            const MinMax* nodes = Level(level);
            for (uint32_t done = 0; done < mShape.mSizes[level];) {
                const uint32_t count = std::min<uint32_t>(merged.size(), mShape.mSizes[level] - done);
                kernels.mMergePairs(below + 2 * size_t{done}, count, merged.data());
                if (std::memcmp(merged.data(), nodes + done, count * sizeof(MinMax)) != 0) {
                    return false;
                }
                done += count;
            }
        }
        return true;
    }

    // Keeps, at the boundary of every block, the extremes of everything before the block and of everything after it,
    // and the extremes of what lies past the last whole line. Only for a consistent pyramid of at least two whole
    // blocks, so that 16 entries are readable from the start of any line of level 0 and of any block's lines in
    // level 4 (the levels above level 4 hold 31 entries or more).
    void KeepBlockBoundaries() {
        const uint32_t groups = mShape.mSizes[0];
        if (groups < 2 * kBlockGroups) {
            return;
        }
        mWholeLines = mCount / kLineSamples;
        const auto groupsFrom = [&](uint32_t group) {
            MinMax result = mTrailing;
            for (; group < groups; ++group) {
                result.Merge(Level(0)[group]);
            }
            return result;
        };
        mPartialLine = groupsFrom(mWholeLines * kLineGroups);
        // Blocks 0 ... the whole blocks; the last holds the samples past the last whole block, or none.
        const uint32_t blocks = mCount / kBlockSamples + 1;
        auto boundaries = std::make_unique<Boundary[]>(blocks);
        const MinMax* whole = Level(kBlockLevel);
        const MinMax last = groupsFrom((blocks - 1) * kBlockGroups);
        MinMax before;
        for (uint32_t block = 0; block < blocks; ++block) {
            boundaries[block].mBefore = before;
            before.Merge(block + 1 < blocks ? whole[block] : last);
        }
        MinMax after;
        for (uint32_t block = blocks; block-- > 0;) {
            boundaries[block].mAfter = after;
            after.Merge(block + 1 < blocks ? whole[block] : last);
        }
        mBlockCount = blocks;
        mBlockBoundaries = std::move(boundaries);
    }

    uint64_t BoundaryBytes() const { return uint64_t{mBlockCount} * sizeof(Boundary); }

    // The samples past the last complete group.
    MinMax TrailingMinMax() const {
        MinMax result;
        for (uint32_t i = mShape.mSizes[0] * kGroupSize; i < mCount; ++i) {
            result.Merge(MinMax(mData[i], mData[i]));
        }
        return result;
    }

    // The chunk object and its internals.
    static uint64_t ObjectBytes() { return sizeof(AnalogData) + sizeof(AnalogDataInternals); }

    static const std::vector<int16_t>& CheckedSamples(const std::shared_ptr<const std::vector<int16_t>>& samples) {
        if (!samples) {
            throw std::invalid_argument("AnalogData needs a sample vector");
        }
        if (samples->size() >= AnalogData::kSampleCountLimit) {
            throw std::length_error("AnalogData holds fewer than 2^32 samples");
        }
        return *samples;
    }

    // Uninitialised storage: every sample is read into it before the chunk exists.
    static std::shared_ptr<const ChunkBlock> ReadSamples(DeserializationStream& stream) {
        const auto count = stream.Read<uint64_t>();
        if (count >= AnalogData::kSampleCountLimit || count > stream.GetRemainingBytes() / sizeof(int16_t)) {
            stream.Refuse("an analog chunk of " + std::to_string(count) + " samples is more than the bytes left hold");
        }
        auto samples = std::make_shared<ChunkBlock>(count * sizeof(int16_t));
        stream.ReadArray(std::span<int16_t>(static_cast<int16_t*>(samples->Data()), count));
        return samples;
    }

    static ChunkBlock AllocateEntries(uint32_t count) {
        // Raw storage: every entry is written by the build or the restore before it is read.
        return ChunkBlock(std::max<size_t>(count, 1) * sizeof(MinMax));
    }

    MinMax* Level(uint32_t level) { return static_cast<MinMax*>(mEntries.Data()) + mShape.mOffsets[level]; }
    const MinMax* Level(uint32_t level) const {
        return static_cast<const MinMax*>(mEntries.Data()) + mShape.mOffsets[level];
    }

    template <typename Match>
    int64_t Scan(uint32_t first, uint32_t end, Match match) const {
        for (uint32_t i = first; i < end; ++i) {
            if (match.Sample(mData[i])) {
                return i;
            }
        }
        return AnalogData::kNoMatch;
    }

    // The first node in [first, end) that may match, or end.
    template <typename Match>
    static uint32_t FirstNode(const MinMax* nodes, uint32_t first, uint32_t end, Match match) {
        for (uint32_t i = first; i < end; ++i) {
            if (match.Node(nodes[i])) {
                return i;
            }
        }
        return end;
    }

    // What holds the samples: the vector of a built chunk, shared with whoever made it, or the ChunkBlock of a
    // restored one.
    std::shared_ptr<const void> mSampleOwner;
    // The samples, which never change.
    const int16_t* mData;
    uint32_t mCount;
    // All levels back to back, level 0 first.
    PyramidShape mShape;
    // Level-0 entries filled: the group count once built.
    uint32_t mFillCount = 0;
    ChunkBlock mEntries;
    uint64_t mMemoryBytes = 0;
    // GetMinMax over all the samples.
    MinMax mTotal;
    // The extremes of the samples past the last complete group.
    MinMax mTrailing;
    // The extremes of the level-0 entries (and the samples past the last group) before a block and after it.
    struct Boundary {
        MinMax mBefore;
        MinMax mAfter;
    };
    // One per block, the last (partial or empty) one included; null where not kept.
    std::unique_ptr<Boundary[]> mBlockBoundaries;
    uint32_t mBlockCount = 0;
    // Lines of 256 samples the chunk holds whole, and the extremes of what lies past them: the level-0 entries of
    // the groups there and the samples past the last group.
    uint32_t mWholeLines = 0;
    MinMax mPartialLine;
};

} // namespace Detail

AnalogData::AnalogData(std::shared_ptr<const std::vector<int16_t>> samples)
    : Data(TypeId()), mInternals(std::make_unique<Detail::AnalogDataInternals>(std::move(samples))) {}

AnalogData::AnalogData(DeserializationStream& stream)
    : Data(TypeId()), mInternals(std::make_unique<Detail::AnalogDataInternals>(stream)) {}

AnalogData::~AnalogData() = default;

size_t AnalogData::GetMemoryBytes() const {
    return mInternals->GetMemoryBytes();
}

uint64_t AnalogData::GetSampleCount() const {
    return mInternals->GetSampleCount();
}

int16_t AnalogData::GetSample(uint64_t index) const {
    return mInternals->GetSample(index);
}

std::span<const int16_t> AnalogData::GetSamples() const {
    return mInternals->GetSamples();
}

MinMax AnalogData::GetMinMax(SampleInterval range) const {
    return mInternals->GetMinMax(range);
}

std::pair<MinMax, MinMax> AnalogData::GetMinMaxAround(uint64_t sample) const {
    return mInternals->GetMinMaxAround(sample);
}

MinMax AnalogData::GetTotalMinMax() const {
    return mInternals->GetTotalMinMax();
}

void AnalogData::PrefetchMinMax(SampleInterval range) const noexcept {
    mInternals->PrefetchMinMax(range);
}

void AnalogData::PrefetchMinMaxAround(uint64_t sample) const noexcept {
    mInternals->PrefetchMinMaxAround(sample);
}

int64_t AnalogData::FindFirstAbove(uint32_t start, int16_t threshold) const {
    return mInternals->FindFirst(start, Detail::AboveThreshold{threshold});
}

int64_t AnalogData::FindFirstBelow(uint32_t start, int16_t threshold) const {
    return mInternals->FindFirst(start, Detail::BelowThreshold{threshold});
}

void AnalogData::Serialize(SerializationStream& stream) const {
    mInternals->Serialize(stream);
}

} // namespace Tervan::Graph
