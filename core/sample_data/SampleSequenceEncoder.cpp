// The encoder: packed input bits to maximal runs with a seek index.

#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace Tervan::Digital {

namespace {

uint64_t LoadWord(const uint8_t* bytes) {
    static_assert(std::endian::native == std::endian::little, "input byte k must land in bits 8k to 8k + 7");
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Collects maximal runs and writes each one when the level changes. Input is taken a 64-bit word at a time: eight
// input bytes in little-endian order put sample j of the word in bit j, so the samples where the level changes are
// the set bits of word ^ (word << 1 | previous sample), and whole words of the pending level only add to the count.
// Any way of finding the maximal runs gives the same bytes and seek index, because both follow from the runs alone.
class RunEncoder {
public:
    RunEncoder(BitState firstLevel, uint64_t inputBytes)
        : mCapacity(kInitialCapacity + inputBytes / 64), mBuffer(new uint8_t[mCapacity]), mPendingLevel(firstLevel) {
        mSeekIndex.push_back({0, 0, firstLevel});
    }

    void Encode(const uint8_t* first, const uint8_t* end) {
        const uint8_t* next = first;
        while (end - next >= 8) {
            const uint64_t same = 0 - static_cast<uint64_t>(mPendingLevel);
            const uint64_t word = LoadWord(next);
            if (word != same) {
                AddWord(word, 64);
                next += 8;
                continue;
            }
            // A stretch of the pending level: only its length matters.
            const uint8_t* stretchEnd = next + 8;
            while (end - stretchEnd >= 32 &&
                   ((LoadWord(stretchEnd) ^ same) | (LoadWord(stretchEnd + 8) ^ same) |
                    (LoadWord(stretchEnd + 16) ^ same) | (LoadWord(stretchEnd + 24) ^ same)) == 0) {
                stretchEnd += 32;
            }
            while (end - stretchEnd >= 8 && LoadWord(stretchEnd) == same) {
                stretchEnd += 8;
            }
            mPendingCount += static_cast<uint64_t>(stretchEnd - next) * 8;
            next = stretchEnd;
        }
        if (next < end) {
            uint64_t word = 0;
            std::memcpy(&word, next, static_cast<size_t>(end - next));
            AddWord(word, static_cast<uint32_t>(end - next) * 8);
        }
        Flush();
    }

    std::vector<uint8_t> TakeBytes() const { return std::vector<uint8_t>(mBuffer.get(), mBuffer.get() + mUsed); }
    std::vector<SeekEntry> TakeSeekIndex() { return std::move(mSeekIndex); }
    uint64_t GetSampleCount() const { return mSamplesWritten; }

private:
    static constexpr uint64_t kInitialCapacity = 256;
    // One word flushes at most one run of any length and 63 short ones.
    static constexpr uint64_t kWordOutputBytes = Detail::kMaxRunHeaderBytes + 63;

    // Adds the first `bits` samples of `word`. The counters live in locals meanwhile: the byte stores could alias
    // members, which would otherwise be reloaded and stored for every run.
    void AddWord(uint64_t word, uint32_t bits) {
        uint64_t changes = word ^ ((word << 1) | static_cast<uint64_t>(mPendingLevel));
        if (bits < 64) {
            changes &= (uint64_t{1} << bits) - 1;
        }
        if (mCapacity - mUsed < kWordOutputBytes) {
            Grow();
        }
        uint8_t* const out = mBuffer.get();
        uint64_t used = mUsed;
        uint64_t lastSeekPosition = mLastSeekPosition;
        uint64_t samplesWritten = mSamplesWritten;
        uint64_t pendingCount = mPendingCount;
        BitState pendingLevel = mPendingLevel;
        uint32_t start = 0;
        while (changes != 0) {
            const auto change = static_cast<uint32_t>(std::countr_zero(changes));
            pendingCount += change - start;
            WriteRun(out, used, lastSeekPosition, samplesWritten, pendingCount, pendingLevel);
            samplesWritten += pendingCount;
            pendingCount = 0;
            pendingLevel = static_cast<BitState>(pendingLevel ^ 1U);
            start = change;
            changes &= changes - 1;
        }
        mUsed = used;
        mLastSeekPosition = lastSeekPosition;
        mSamplesWritten = samplesWritten;
        mPendingCount = pendingCount + (bits - start);
        mPendingLevel = pendingLevel;
    }

    // Writes the pending run.
    void Flush() {
        WriteRun(mBuffer.get(), mUsed, mLastSeekPosition, mSamplesWritten, mPendingCount, mPendingLevel);
        mSamplesWritten += mPendingCount;
        mPendingCount = 0;
    }

    // Writes the header of a run of `count` samples of `level`, preceded by a seek entry when the last one lies far
    // enough back.
    void WriteRun(uint8_t* out,
                  uint64_t& used,
                  uint64_t& lastSeekPosition,
                  uint64_t samplesWritten,
                  uint64_t count,
                  BitState level) {
        if (used - lastSeekPosition >= SampleSequence::kSeekEntrySpacing) {
            mSeekIndex.push_back({samplesWritten, used, level});
            lastSeekPosition = used;
        }
        if (count <= Detail::kShortRunLimit) {
            out[used++] = static_cast<uint8_t>(count - 1);
        } else {
            used += Detail::WriteRunHeader(out + used, count);
        }
    }

    void Grow() {
        const uint64_t capacity = 2 * mCapacity + kWordOutputBytes;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
        std::memcpy(buffer.get(), mBuffer.get(), mUsed);
        mBuffer = std::move(buffer);
        mCapacity = capacity;
    }

    uint64_t mCapacity;
    std::unique_ptr<uint8_t[]> mBuffer;
    uint64_t mUsed = 0;
    std::vector<SeekEntry> mSeekIndex;
    uint64_t mSamplesWritten = 0;
    uint64_t mLastSeekPosition = 0;
    uint64_t mPendingCount = 0;
    BitState mPendingLevel;
};

} // namespace

SampleSequencePtr SampleSequence::Encode(const uint8_t* first,
                                         const uint8_t* end,
                                         int64_t numerator,
                                         int64_t denominator) {
    CheckRatio(numerator, denominator);
    if (first == end) {
        return nullptr;
    }
    RunEncoder encoder(static_cast<BitState>(first[0] & 1U), static_cast<uint64_t>(end - first));
    encoder.Encode(first, end);

    auto [created, sequence] = SampleSequence::MakeNew();
    auto bytes = encoder.TakeBytes();
    const uint8_t* data = bytes.data();
    const uint64_t size = bytes.size();
    // The release function owns the bytes; moving the vector into it keeps their address.
    created->mBytes = ByteArray(data, size, [owned = std::move(bytes)](const uint8_t*, uint64_t) {});
    created->mSeekIndex = encoder.TakeSeekIndex();
    created->mSampleCount = encoder.GetSampleCount();
    created->mRatioNumerator = numerator;
    created->mRatioDenominator = denominator;
    return sequence;
}

SampleSequencePtr SampleSequence::EncodeOrEmpty(const uint8_t* first,
                                                const uint8_t* end,
                                                int64_t numerator,
                                                int64_t denominator) {
    if (first != end) {
        return Encode(first, end, numerator, denominator);
    }
    CheckRatio(numerator, denominator);
    auto [created, sequence] = SampleSequence::MakeNew();
    created->mRatioNumerator = numerator;
    created->mRatioDenominator = denominator;
    return sequence;
}

} // namespace Tervan::Digital
