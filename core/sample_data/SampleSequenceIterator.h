#pragma once

#include "graph/records/BitState.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "sample_data/SampleSequencePtr.h"

#include <cstdint>
#include <cstring>

namespace Tervan::Digital {

// A cursor over the samples of one SampleSequence, element by element. It holds a counted reference, so a live
// iterator keeps its sequence alive. Forward steps decode each element header once and allocate nothing; backward
// steps across an element boundary go through the sequence's seek index, because a long-run header can only be read
// from its first byte. The end position has element length 0 and sample number equal to the sample count.
//
// Edge kinds: 0 seeks High (a change to High), 1 seeks Low, 2 (and anything above) any change of level.
//
// An iterator belongs to one user at a time.
class SampleSequence::Iterator {
public:
    // An iterator without a sequence, at the end.
    Iterator() = default;
    Iterator(const Iterator& other) = default;
    Iterator& operator=(const Iterator& other) = default;
    // The source is left without a sequence, at the end.
    Iterator(Iterator&& other) noexcept;
    Iterator& operator=(Iterator&& other) noexcept;
    ~Iterator() = default;

    // Starts at the element whose header is at `bytePosition`, whose first sample is `elementFirstSample` and whose
    // level (for a run; a packed element carries its own) is `level`. Throws TervanException "Invalid data sequence or
    // position" when the position is not below the byte count or its long-run header is cut short or damaged; the
    // iterator is then unchanged.
    void Seek(const SampleSequence& sequence, uint64_t bytePosition, uint64_t elementFirstSample, BitState level);

    // One sample forward; at the end nothing moves.
    Iterator& operator++() {
        if (++mIndexInElement >= mElementLength) {
            NextElement();
        }
        return *this;
    }
    // To the first sample of the next element, or to the end.
    void NextElement() {
        Walk walk = Load();
        Next(walk);
        Store(walk);
    }
    // Forward until the current sample is n; nothing moves when n is not beyond the current sample. An n beyond the
    // last sample leaves the iterator at the end.
    void AdvanceTo(uint64_t n) {
        if (n <= GetSampleNumber()) {
            return;
        }
        if (n - mElementFirstSample < mElementLength) {
            mIndexInElement = n - mElementFirstSample;
            return;
        }
        Walk walk = Load();
        while (Next(walk)) {
            SkipShortRuns(walk, n);
            if (n - walk.first < walk.length) {
                walk.index = n - walk.first;
                break;
            }
        }
        Store(walk);
    }

    // The level of the current sample; at the end, the level of the last run visited.
    BitState GetState() const {
        if (mIsRun) {
            return mLevel;
        }
        return static_cast<BitState>((mData[mBytePosition] >> (6 - mIndexInElement)) & 1U);
    }
    uint64_t GetSampleNumber() const { return mElementFirstSample + mIndexInElement; }
    bool AtEnd() const { return mBytePosition >= mByteCount; }
    uint64_t GetElementLength() const { return mElementLength; }
    uint64_t GetBytePosition() const { return mBytePosition; }

    // Forward to the first sample after the current one where the level changes to the one `kind` seeks (kind 2: to
    // the first sample whose level differs from the current one), or to the end when there is none. Runs that cannot
    // hold a match are skipped whole. At the end nothing moves.
    void FindNextEdge(uint32_t kind) {
        if (AtEnd()) {
            return;
        }
        Walk walk = Load();
        const BitState current = GetState();
        // Every search first leaves the current level; a change to the current level needs a second change.
        if (LeaveLevel(walk, current) && kind < 2 &&
            current == (kind == 0 ? BitState_impl::High : BitState_impl::Low)) {
            LeaveLevel(walk, static_cast<BitState>(current ^ 1U));
        }
        Store(walk);
    }

    // The common steps of FindNextEdge(2) one after the other: from a run onto the next element, as long as that is a
    // run whose header has at most one continuation byte (it then starts the other level), up to `capacity` steps, and
    // as long as the run reached starts, at offset + its first sample, before `limit`. Writes those starts in order
    // and returns how many. The iterator stays on the last run reached, which starts at or past the limit when that
    // ended the walk; nothing moves when no step could be taken.
    uint32_t NextRunChanges(int64_t offset, int64_t limit, int64_t* starts, uint32_t capacity);

    // One sample back; false, without moving, at sample 0. From the end it reaches the last sample.
    bool operator--();
    // To the last sample of the element before the current one; in the first element, to sample 0.
    void PreviousElement();
    // Backward to the last sample of the nearest earlier stretch at the level `kind` seeks (kind 2: the last sample
    // before the current stretch). True when one was found; false with the iterator at sample 0 otherwise. From the
    // end position the search starts at the last sample.
    bool FindPreviousEdge(uint32_t kind);

private:
    // The fields forward steps change, kept in locals while a loop runs and stored once at its end.
    struct Walk {
        uint64_t first;
        uint64_t position;
        uint64_t length;
        uint64_t index;
        uint32_t byteCount;
        BitState level;
        bool isRun;
    };
    // Decodes the header at mBytePosition, which is below the byte count; mLevel already holds the level a run there
    // takes.
    void DecodeHeader() {
        const uint8_t header = mData[mBytePosition];
        mIndexInElement = 0;
        if (header < Detail::kLongRunFlag) {
            mIsRun = true;
            mElementLength = static_cast<uint64_t>(header) + 1;
            mElementByteCount = 1;
        } else if ((header & Detail::kPackedFlag) != 0) {
            mIsRun = false;
            mElementLength = Detail::kPackedSamples;
            mElementByteCount = 1;
            mLevel = static_cast<BitState>(header & 1U);
        } else {
            DecodeLongRunHeader();
        }
    }
    // A long-run header that is cut short or damaged ends the iterator: a sequence that was accepted only has one
    // such header, cut short at its very end.
    void DecodeLongRunHeader();
    // The same for a walk. Returned by value so that a walk stays in registers.
    struct LongRun {
        uint64_t length;
        uint32_t byteCount;
        bool decoded;
    };
    // Static, so that a walk in a loop never hands the iterator's address to a call.
    static LongRun DecodeLongRunAt(const uint8_t* data, uint64_t size, uint64_t position);
    // Element length and index 0, byte position at the byte count.
    void SetEnd();
    void SetEnd(Walk& walk) const {
        walk.position = mByteCount;
        walk.isRun = true;
        walk.length = 0;
        walk.byteCount = 0;
        walk.index = 0;
    }
    Walk Load() const {
        return {mElementFirstSample, mBytePosition, mElementLength, mIndexInElement, mElementByteCount, mLevel, mIsRun};
    }
    void Store(const Walk& walk) {
        mElementFirstSample = walk.first;
        mBytePosition = walk.position;
        mElementLength = walk.length;
        mIndexInElement = walk.index;
        mElementByteCount = walk.byteCount;
        mLevel = walk.level;
        mIsRun = walk.isRun;
    }
    // NextElement on a walk: false at the end (the walk then holds the end position).
    bool Next(Walk& walk) const {
        if (walk.position >= mByteCount) {
            walk.index = 0;
            return false;
        }
        walk.first += walk.length;
        walk.level = static_cast<BitState>(walk.level ^ 1U);
        walk.position += walk.byteCount;
        walk.index = 0;
        if (walk.position >= mByteCount) [[unlikely]] {
            SetEnd(walk);
            return false;
        }
        const uint8_t header = mData[walk.position];
        if (header < Detail::kLongRunFlag) [[likely]] {
            walk.isRun = true;
            walk.length = static_cast<uint64_t>(header) + 1;
            walk.byteCount = 1;
        } else if ((header & Detail::kPackedFlag) != 0) {
            walk.isRun = false;
            walk.length = Detail::kPackedSamples;
            walk.byteCount = 1;
            walk.level = static_cast<BitState>(header & 1U);
        } else {
            const LongRun run = DecodeLongRunAt(mData, mByteCount, walk.position);
            if (!run.decoded) {
                SetEnd(walk);
                return false;
            }
            walk.isRun = true;
            walk.length = run.length;
            walk.byteCount = run.byteCount;
        }
        return true;
    }
    // From the first sample of a short run at or before sample n, skips whole groups of eight short runs that end at
    // or before n, eight header bytes at a time. The walk is left on the last run skipped, so that the next step
    // decodes the element after them.
    void SkipShortRuns(Walk& walk, uint64_t n) const {
        if (!walk.isRun || walk.byteCount != 1) {
            return;
        }
        uint64_t position = walk.position;
        uint64_t first = walk.first;
        while (mByteCount - position >= 8) {
            uint64_t word;
            std::memcpy(&word, mData + position, sizeof word);
            // A header byte with bit 6 or 7 set is not a short run.
            if ((word & 0xC0C0C0C0C0C0C0C0ULL) != 0) {
                break;
            }
            // The eight lengths less one are each below 64: summed in 16-bit lanes, then across them.
            const uint64_t pairs = (word & 0x00FF00FF00FF00FFULL) + ((word >> 8) & 0x00FF00FF00FF00FFULL);
            const uint64_t samples = ((pairs * 0x0001000100010001ULL) >> 48) + 8;
            if (n - first < samples) {
                break;
            }
            first += samples;
            position += 8;
        }
        if (position == walk.position) {
            return;
        }
        // Runs alternate, so the last of an even number of runs has the opposite of the first one's level.
        walk.position = position - 1;
        walk.length = static_cast<uint64_t>(mData[position - 1]) + 1;
        walk.first = first - walk.length;
        walk.level = static_cast<BitState>(walk.level ^ 1U);
    }
    // Forward from the walk's sample, whose level is `level`, to the first later sample of the other level; false at
    // the end. Until one is found every sample passed has `level`, so a run that follows has the other level.
    bool LeaveLevel(Walk& walk, BitState level) const {
        const auto other = static_cast<BitState>(level ^ 1U);
        if (!walk.isRun && SearchPacked(walk, other)) {
            return true;
        }
        while (Next(walk)) {
            if (walk.isRun || SearchPacked(walk, other)) [[likely]] {
                return true;
            }
        }
        return false;
    }
    // Within a packed element, from the walk's index on: true with the index on the first sample of `level`.
    bool SearchPacked(Walk& walk, BitState level) const {
        const uint8_t bits = mData[walk.position];
        for (uint64_t i = walk.index; i < Detail::kPackedSamples; ++i) {
            if (static_cast<BitState>((bits >> (6 - i)) & 1U) == level) {
                walk.index = i;
                return true;
            }
        }
        return false;
    }
    // Backward from the current sample (inclusive) to the latest sample of `level`; false, at sample 0, when there is
    // none.
    bool SearchBackward(BitState level);
    // Repositions on sample n of the same sequence through its seek index. Throws as IteratorAt.
    void MoveTo(uint64_t n);

    SampleSequencePtr mSequence;
    // A copy of the sequence's byte pointer and count, so that stepping does not go through the sequence.
    const uint8_t* mData = nullptr;
    uint64_t mByteCount = 0;
    uint64_t mElementFirstSample = 0;
    uint64_t mBytePosition = 0;
    bool mIsRun = true;
    // A run's level; for a packed element the level of its last sample, which the next run takes the opposite of.
    BitState mLevel = BitState_impl::Low;
    uint64_t mElementLength = 0;
    uint32_t mElementByteCount = 0;
    uint64_t mIndexInElement = 0;
};

} // namespace Tervan::Digital
