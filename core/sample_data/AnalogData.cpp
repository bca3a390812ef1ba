#include "sample_data/AnalogData.h"

#include "graph/DeserializationStream.h"
#include "graph/SerializationStream.h"
#include "sample_data/detail/PyramidKernels.h"
#include "sample_data/detail/SampleBlocks.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogData, "Tervan::Graph::AnalogData")

namespace Detail {

namespace {

constexpr uint32_t kGroupSize = 16;
// Enough for every chunk below 2^32 samples (at most 29 levels).
constexpr uint32_t kMaxLevels = 32;

[[noreturn]] void RefuseInput() {
    throw std::runtime_error("DeserializationFile::OnFileError: ");
}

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

struct EntryDeleter {
    void operator()(MinMax* entries) const { ::operator delete(entries); }
};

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
        : mSamples(CheckedSamples(std::move(samples))),
          mData(mSamples->data()),
          mCount(static_cast<uint32_t>(mSamples->size())),
          mShape(mCount),
          mEntries(AllocateEntries(mShape.mTotal)) {
        const PyramidKernels& kernels = GetPyramidKernels();
        kernels.mGroupMinMax(mData, mShape.mSizes[0], Level(0));
        for (uint32_t level = 1; level < mShape.mLevelCount; ++level) {
            kernels.mMergePairs(Level(level - 1), mShape.mSizes[level], Level(level));
        }
        mFillCount = mShape.mSizes[0];
        mMemoryBytes = sizeof(AnalogData) + sizeof(AnalogDataInternals) + mSamples->capacity() * sizeof(int16_t) +
                       uint64_t{mShape.mTotal} * sizeof(MinMax);
    }

    explicit AnalogDataInternals(DeserializationStream& stream)
        : mSamples(ReadSamples(stream)),
          mData(mSamples->data()),
          mCount(static_cast<uint32_t>(mSamples->size())),
          mShape(mCount),
          mEntries(AllocateEntries(mShape.mTotal)) {
        if (stream.Read<uint64_t>() != mShape.mLevelCount) {
            RefuseInput();
        }
        for (uint32_t level = 0; level < mShape.mLevelCount; ++level) {
            const auto size = stream.Read<uint64_t>();
            if (size != mShape.mSizes[level] || size > stream.GetRemainingBytes() / sizeof(MinMax)) {
                RefuseInput();
            }
            MinMax* entries = Level(level);
            for (uint64_t i = 0; i < size; ++i) {
                const auto min = stream.Read<int16_t>();
                const auto max = stream.Read<int16_t>();
                entries[i] = MinMax(min, max);
            }
        }
        mFillCount = stream.Read<uint32_t>();
        mMemoryBytes = stream.Read<uint64_t>();
    }

    uint64_t GetMemoryBytes() const { return mMemoryBytes; }
    uint64_t GetSampleCount() const { return mCount; }
    int16_t GetSample(uint64_t index) const { return mSamples->at(index); }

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
        const uint32_t alignedFirst = (first + kGroupSize - 1) & ~(kGroupSize - 1);
        const uint32_t alignedEnd = end & ~(kGroupSize - 1);
        // The partial groups at both ends, as the first 16 samples of the range and the last 16.
        const MinMax result = MinMaxOfBlocks(mData + first, 0, alignedFirst - first, mData + end - kGroupSize,
                                             alignedEnd - (end - kGroupSize), kGroupSize);
        // The nodes that exactly cover groups [low, high), climbing while the bounds move inward: an odd low bound
        // takes node low, an odd high bound node high - 1. Both nodes exist whenever low < high, so they are read
        // unconditionally and selected without branches (the parities are random, and mispredicting them would
        // cost more than the whole walk).
        uint32_t low = alignedFirst / kGroupSize;
        uint32_t high = alignedEnd / kGroupSize;
        PairAccumulator accumulator(result);
        for (uint32_t level = 0; low != high; ++level) {
            const MinMax* nodes = Level(level);
            const uint32_t takeLow = low & 1;
            const uint32_t takeHigh = high & 1;
            accumulator.Merge(nodes[low], takeLow, nodes[high - 1], takeHigh);
            low = (low + takeLow) / 2;
            high = (high - takeHigh) / 2;
        }
        return accumulator.Result();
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
        for (uint32_t i = 0; i < mCount; ++i) {
            stream.Write<int16_t>(mData[i]);
        }
        stream.Write<uint64_t>(mShape.mLevelCount);
        for (uint32_t level = 0; level < mShape.mLevelCount; ++level) {
            stream.Write<uint64_t>(mShape.mSizes[level]);
            const MinMax* entries = Level(level);
            for (uint32_t i = 0; i < mShape.mSizes[level]; ++i) {
                stream.Write<int16_t>(entries[i].mMin);
                stream.Write<int16_t>(entries[i].mMax);
            }
        }
        stream.Write<uint32_t>(mFillCount);
        stream.Write<uint64_t>(mMemoryBytes);
    }

private:
    static std::shared_ptr<const std::vector<int16_t>> CheckedSamples(
        std::shared_ptr<const std::vector<int16_t>> samples) {
        if (!samples) {
            throw std::invalid_argument("AnalogData needs a sample vector");
        }
        if (samples->size() >= AnalogData::kSampleCountLimit) {
            throw std::length_error("AnalogData holds fewer than 2^32 samples");
        }
        return samples;
    }

    static std::shared_ptr<const std::vector<int16_t>> ReadSamples(DeserializationStream& stream) {
        const auto count = stream.Read<uint64_t>();
        if (count >= AnalogData::kSampleCountLimit || count > stream.GetRemainingBytes() / sizeof(int16_t)) {
            RefuseInput();
        }
        auto samples = std::make_shared<std::vector<int16_t>>(count);
        for (auto& sample : *samples) {
            sample = stream.Read<int16_t>();
        }
        return samples;
    }

    static std::unique_ptr<MinMax, EntryDeleter> AllocateEntries(uint32_t count) {
        // Raw storage: every entry is written by the build or the restore before it is read.
        return std::unique_ptr<MinMax, EntryDeleter>(
            static_cast<MinMax*>(::operator new(std::max<size_t>(count, 1) * sizeof(MinMax))));
    }

    MinMax* Level(uint32_t level) { return mEntries.get() + mShape.mOffsets[level]; }
    const MinMax* Level(uint32_t level) const { return mEntries.get() + mShape.mOffsets[level]; }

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

    std::shared_ptr<const std::vector<int16_t>> mSamples;
    // Cached from mSamples, which never changes.
    const int16_t* mData;
    uint32_t mCount;
    // All levels back to back, level 0 first.
    PyramidShape mShape;
    std::unique_ptr<MinMax, EntryDeleter> mEntries;
    // Level-0 entries filled: the group count once built.
    uint32_t mFillCount = 0;
    uint64_t mMemoryBytes = 0;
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

MinMax AnalogData::GetMinMax(SampleInterval range) const {
    return mInternals->GetMinMax(range);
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
