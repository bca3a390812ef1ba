#include "sample_data/SampleSequence.h"

#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequenceIterator.h"
#include "sample_data/SampleSequenceIteratorPtr.h"
#include "tervan_base/TervanException.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Digital {

namespace {

constexpr const char* kInvalidSequence = "Invalid data sequence or position";
constexpr const char* kZeroDenominator = "Cannot have a ratio with a denominator of zero";

// The fixed part of a sequence's memory figure and the per-entry cost of its seek index.
constexpr uint64_t kSequenceMemoryBytes = 72;
constexpr uint64_t kSeekEntryMemoryBytes = 24;
// A seek entry in the stored form: first sample, byte position, 32-bit level.
constexpr uint64_t kStoredSeekEntryBytes = 8 + 8 + 4;

// Walks every element of `size` encoded bytes whose sample 0 has `firstLevel`, builds the seek index and returns the
// sample count. Refuses what no iterator could walk safely; a long-run header cut short at the end ends the walk.
uint64_t ScanElements(const uint8_t* data, uint64_t size, BitState firstLevel, std::vector<SeekEntry>& index) {
    index.clear();
    index.push_back({0, 0, firstLevel});
    uint64_t position = 0;
    uint64_t samples = 0;
    uint64_t lastEntryPosition = 0;
    // The level a run at `position` takes.
    auto runLevel = firstLevel;
    while (position < size) {
        const uint8_t header = data[position];
        uint64_t length = 0;
        uint32_t byteCount = 1;
        BitState elementLevel = runLevel;
        BitState lastLevel = runLevel;
        if ((header & Detail::kPackedFlag) != 0) {
            length = Detail::kPackedSamples;
            elementLevel = static_cast<BitState>((header >> 6) & 1U);
            lastLevel = static_cast<BitState>(header & 1U);
        } else if ((header & Detail::kLongRunFlag) == 0) {
            length = static_cast<uint64_t>(header & Detail::kHeaderValueMask) + 1;
        } else {
            const auto decoding = Detail::DecodeLongRun(data, size, position, length, byteCount);
            if (decoding == Detail::LongRunDecoding::Damaged ||
                (decoding == Detail::LongRunDecoding::Truncated && position == 0)) {
                throw TervanException(kInvalidSequence);
            }
            if (decoding == Detail::LongRunDecoding::Truncated) {
                break;
            }
        }
        if (position - lastEntryPosition >= SampleSequence::kSeekEntrySpacing) {
            index.push_back({samples, position, elementLevel});
            lastEntryPosition = position;
        }
        if (length > std::numeric_limits<uint64_t>::max() - samples) {
            throw TervanException(kInvalidSequence);
        }
        samples += length;
        position += byteCount;
        runLevel = static_cast<BitState>(lastLevel ^ 1U);
    }
    return samples;
}

// Lowest terms with a positive denominator: (6, -4) becomes (-3, 2), (0, 5) becomes (0, 1).
std::pair<int64_t, int64_t> NormaliseRatio(int64_t numerator, int64_t denominator) {
    const uint64_t magnitude = numerator < 0 ? 0 - static_cast<uint64_t>(numerator) : static_cast<uint64_t>(numerator);
    const uint64_t denominatorMagnitude =
        denominator < 0 ? 0 - static_cast<uint64_t>(denominator) : static_cast<uint64_t>(denominator);
    const uint64_t divisor = numerator == 0 ? denominatorMagnitude : std::gcd(magnitude, denominatorMagnitude);
    auto reducedNumerator = static_cast<int64_t>(magnitude / divisor);
    if ((numerator < 0) != (denominator < 0)) {
        reducedNumerator = -reducedNumerator;
    }
    return {reducedNumerator, static_cast<int64_t>(denominatorMagnitude / divisor)};
}

} // namespace

void SampleSequence::CheckRatio(int64_t numerator, int64_t denominator) {
    if (denominator == 0) {
        throw TervanException(kZeroDenominator);
    }
    // Its magnitude has no signed 64-bit form, so the ratio could not be normalised.
    if (numerator == std::numeric_limits<int64_t>::min() || denominator == std::numeric_limits<int64_t>::min()) {
        throw TervanException(kInvalidSequence);
    }
}

SampleSequencePtr SampleSequence::Create(ByteArray bytes, BitState firstLevel, int64_t numerator, int64_t denominator) {
    CheckRatio(numerator, denominator);
    if (firstLevel != BitState_impl::Low && firstLevel != BitState_impl::High) {
        throw TervanException(kInvalidSequence);
    }
    auto [created, sequence] = SampleSequence::MakeNew();
    SampleSequence& target = *created;
    target.mSampleCount = ScanElements(bytes.Data(), bytes.Size(), firstLevel, target.mSeekIndex);
    target.mBytes = std::move(bytes);
    target.mRatioNumerator = numerator;
    target.mRatioDenominator = denominator;
    return sequence;
}

uint64_t SampleSequence::GetMemoryBytes() const {
    return kSequenceMemoryBytes + mBytes.Size() + kSeekEntryMemoryBytes * mSeekIndex.size();
}

const SeekEntry& SampleSequence::FindSeekEntry(uint64_t n) const {
    if (n >= mSampleCount) {
        throw TervanException("Sample index out of range");
    }
    if (mSeekIndex.empty()) {
        throw std::runtime_error("Cannot find sample " + std::to_string(n));
    }
    // Entry 0 starts at sample 0, so the last entry at or before n always exists. The halving search compiles to
    // conditional moves: no mispredicted branches on random lookups.
    const SeekEntry* base = mSeekIndex.data();
    size_t length = mSeekIndex.size();
    while (length > 1) {
        const size_t half = length / 2;
        // Both entries the next round may probe, fetched while this round waits for its own: a large index does not
        // fit the caches.
        __builtin_prefetch(base + half / 2);
        __builtin_prefetch(base + half + half / 2);
        base = base[half].mFirstSample <= n ? base + half : base;
        length -= half;
    }
    return *base;
}

BitState SampleSequence::GetBitState(uint64_t n) const {
    return IteratorAt(n).GetState();
}

SampleSequence::Iterator SampleSequence::IteratorAt(uint64_t n) const {
    const SeekEntry& entry = FindSeekEntry(n);
    Iterator iterator;
    iterator.Seek(*this, entry.mBytePosition, entry.mFirstSample, entry.mLevel);
    iterator.AdvanceTo(n);
    return iterator;
}

SampleSequence::IteratorPtr SampleSequence::HeapIteratorAt(uint64_t n) const {
    return IteratorPtr(IteratorAt(n));
}

Graph::SerializationStream& operator<<(Graph::SerializationStream& stream, const SampleSequence& sequence) {
    stream << sequence.mBytes;
    stream.Write<uint64_t>(sequence.mSeekIndex.size());
    for (const SeekEntry& entry : sequence.mSeekIndex) {
        stream.Write<uint64_t>(entry.mFirstSample);
        stream.Write<uint64_t>(entry.mBytePosition);
        stream.Write<uint32_t>(entry.mLevel);
    }
    stream.Write<uint64_t>(sequence.mSampleCount);
    stream.Write<int64_t>(sequence.mRatioNumerator);
    stream.Write<int64_t>(sequence.mRatioDenominator);
    return stream;
}

Graph::DeserializationStream& operator>>(Graph::DeserializationStream& stream, SampleSequencePtr& sequence) {
    auto [created, result] = SampleSequence::MakeNew();
    SampleSequence& target = *created;

    auto internals = std::make_shared<Detail::ByteArrayInternals>();
    stream >> *internals;
    target.mBytes = ByteArray(std::move(internals));
    const uint64_t byteCount = target.mBytes.Size();

    // Entries lie at least kSeekEntrySpacing bytes apart at element headers, so the bytes bound their number; the
    // stream bounds it before the bytes are checked.
    const auto entryCount = stream.Read<uint64_t>();
    const uint64_t entryLimit = byteCount == 0 ? 1 : (byteCount - 1) / SampleSequence::kSeekEntrySpacing + 1;
    if (entryCount > entryLimit || entryCount > stream.GetRemainingBytes() / kStoredSeekEntryBytes) {
        throw TervanException(kInvalidSequence);
    }
    target.mSeekIndex.resize(entryCount);
    for (SeekEntry& entry : target.mSeekIndex) {
        entry.mFirstSample = stream.Read<uint64_t>();
        entry.mBytePosition = stream.Read<uint64_t>();
        const auto level = stream.Read<uint32_t>();
        if (level > BitState_impl::High) {
            throw TervanException(kInvalidSequence);
        }
        entry.mLevel = static_cast<BitState>(level);
    }
    target.mSampleCount = stream.Read<uint64_t>();
    const auto numerator = stream.Read<int64_t>();
    const auto denominator = stream.Read<int64_t>();
    SampleSequence::CheckRatio(numerator, denominator);
    std::tie(target.mRatioNumerator, target.mRatioDenominator) = NormaliseRatio(numerator, denominator);

    // The stored index and count must be exactly what a walk over the bytes gives, so that lookups and iterators
    // never meet an entry or a count the bytes do not back. Without bytes there may be no entry at all (the form of
    // an empty encoding).
    if (byteCount == 0 && entryCount == 0) {
        if (target.mSampleCount != 0) {
            throw TervanException(kInvalidSequence);
        }
    } else {
        if (entryCount == 0) {
            throw TervanException(kInvalidSequence);
        }
        std::vector<SeekEntry> scanned;
        const uint64_t sampleCount =
            ScanElements(target.mBytes.Data(), byteCount, target.mSeekIndex.front().mLevel, scanned);
        if (scanned != target.mSeekIndex || sampleCount != target.mSampleCount) {
            throw TervanException(kInvalidSequence);
        }
    }
    sequence = std::move(result);
    return stream;
}

} // namespace Tervan::Digital
