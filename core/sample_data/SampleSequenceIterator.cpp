/*
 * Moves a cursor through run-length and packed elements where that takes more than a plain forward
 * step. Seek checks a position, stores the level a run there takes and has DecodeHeader fill in
 * the element fields. Each backward move out of an element goes through MoveTo, which seeks to an
 * indexed element and then walks forward with AdvanceTo. FindPreviousEdge builds on
 * SearchBackward, which repeats such moves until a level matches. NextRunChanges instead walks
 * forward over many runs in local variables and stores the position once.
 */
#include "sample_data/SampleSequenceIterator.h"

#include "tervan_base/TervanException.h"

#include <utility>

namespace Tervan::Digital {

// Resetting the byte position and byte count to 0 makes AtEnd true for the source, and the null
// data pointer is then never read by forward steps.
SampleSequence::Iterator::Iterator(Iterator&& other) noexcept
    : mSequence(std::move(other.mSequence)),
      mData(std::exchange(other.mData, nullptr)),
      mByteCount(std::exchange(other.mByteCount, 0)),
      mElementFirstSample(std::exchange(other.mElementFirstSample, 0)),
      mBytePosition(std::exchange(other.mBytePosition, 0)),
      mIsRun(std::exchange(other.mIsRun, true)),
      mLevel(std::exchange(other.mLevel, BitState_impl::Low)),
      mElementLength(std::exchange(other.mElementLength, 0)),
      mElementByteCount(std::exchange(other.mElementByteCount, 0)),
      mIndexInElement(std::exchange(other.mIndexInElement, 0)) {}

SampleSequence::Iterator& SampleSequence::Iterator::operator=(Iterator&& other) noexcept {
    if (this != &other) {
        mSequence = std::move(other.mSequence);
        mData = std::exchange(other.mData, nullptr);
        mByteCount = std::exchange(other.mByteCount, 0);
        mElementFirstSample = std::exchange(other.mElementFirstSample, 0);
        mBytePosition = std::exchange(other.mBytePosition, 0);
        mIsRun = std::exchange(other.mIsRun, true);
        mLevel = std::exchange(other.mLevel, BitState_impl::Low);
        mElementLength = std::exchange(other.mElementLength, 0);
        mElementByteCount = std::exchange(other.mElementByteCount, 0);
        mIndexInElement = std::exchange(other.mIndexInElement, 0);
    }
    return *this;
}

void SampleSequence::Iterator::Seek(const SampleSequence& sequence,
                                    uint64_t bytePosition,
                                    uint64_t elementFirstSample,
                                    BitState level) {
    const uint8_t* data = sequence.mBytes.Data();
    const uint64_t byteCount = sequence.mBytes.Size();
    if (bytePosition >= byteCount) {
        throw TervanException("Invalid data sequence or position");
    }
    const uint8_t header = data[bytePosition];
    // A long-run header is decoded here once before any field changes, so a throw leaves the
    // iterator as it was. Short runs and packed elements need only the byte already
    // bounds-checked.
    if ((header & (Detail::kPackedFlag | Detail::kLongRunFlag)) == Detail::kLongRunFlag) {
        uint64_t length = 0;
        uint32_t headerBytes = 0;
        if (Detail::DecodeLongRun(data, byteCount, bytePosition, length, headerBytes) !=
            Detail::LongRunDecoding::Decoded) {
            throw TervanException("Invalid data sequence or position");
        }
    }
    // MoveTo passes the sequence already held, so a backward move keeps its reference instead of
    // taking another.
    if (mSequence.get() != &sequence) {
        mSequence = SampleSequence::Share(sequence);
    }
    mData = data;
    mByteCount = byteCount;
    mElementFirstSample = elementFirstSample;
    mBytePosition = bytePosition;
    // The level has to be set before DecodeHeader, which leaves it alone for a run and replaces it
    // for a packed element.
    mLevel = level;
    DecodeHeader();
}

// Standing on a run of 3 at sample 10 with offset 0, and with headers for runs of 5 and 1 as the
// last two bytes, this writes 13 and 18 and stays on the run at 18. Two steps leave the level as
// it was.
uint32_t SampleSequence::Iterator::NextRunChanges(int64_t offset, int64_t limit, int64_t* starts, uint32_t capacity) {
    if (!mIsRun) {
        return 0;
    }
    // Everything the loop reads and writes is in locals, which the stores into `starts` cannot touch: the header of
    // the next element, where that element starts, and the length and header bytes of the last element decoded.
    const uint8_t* const data = mData;
    const uint8_t* const end = data + mByteCount;
    // At the end position this equals `end`, because the element byte count is 0 there, so no step
    // is taken.
    const uint8_t* next = data + mBytePosition + mElementByteCount;
    int64_t start = offset + static_cast<int64_t>(mElementFirstSample + mElementLength);
    int64_t* out = starts;
    int64_t* const outEnd = starts + capacity;
    uint64_t length = mElementLength;
    uint32_t headerBytes = mElementByteCount;
    // Decodes the header at `at` when it is a run's with at most one continuation byte, which must lie inside the
    // bytes when `secondByteInside`.
    const auto decode = [&](const uint8_t* at, bool secondByteInside) {
        const uint8_t header = *at;
        if (header < Detail::kLongRunFlag) [[likely]] {
            length = static_cast<uint64_t>(header) + 1;
            headerBytes = 1;
            return true;
        }
        // The order of the tests matters: `secondByteInside` is checked before at[1] is read.
        // Value bits of 1 followed by a byte of 5 give (1 << 7 | 5) + 1 = 134 samples.
        if (header < Detail::kPackedFlag && secondByteInside && (at[1] & Detail::kContinuationFlag) == 0) {
            length = (static_cast<uint64_t>(header & Detail::kHeaderValueMask) << 7 | at[1]) + 1;
            headerBytes = 2;
            return true;
        }
        // A packed element, or a longer header: not a step this walk takes.
        return false;
    };
    // While neither the bytes nor the limit can run out within the steps left, neither is checked: a step reads at
    // most two header bytes and passes at most kLongestStep samples.
    constexpr int64_t kLongestStep = (int64_t{Detail::kHeaderValueMask} << 7 | Detail::kContinuationValueMask) + 1;
    const int64_t stepsLeft = outEnd - out;
    // With 4 steps left, this needs more than 8 bytes from `next` on and a limit more than four
    // longest steps away.
    if (end - next > 2 * stepsLeft && limit > start && limit - start > kLongestStep * stepsLeft) {
        while (out < outEnd && decode(next, true)) {
            *out++ = start;
            start += static_cast<int64_t>(length);
            next += headerBytes;
        }
    }
    bool reachedLimit = false;
    // If the unchecked loop ran, it stopped on a full buffer or on a header that decode refuses,
    // so this loop then ends at once.
    while (out < outEnd && next < end && decode(next, next + 1 < end)) {
        // The run is decoded before the limit is tested, so `length` and `headerBytes` already
        // describe it when it becomes the current element without its start being written.
        if (start >= limit) {
            reachedLimit = true;
            break;
        }
        *out++ = start;
        start += static_cast<int64_t>(length);
        next += headerBytes;
    }
    const auto count = static_cast<uint32_t>(out - starts);
    const uint32_t steps = count + (reachedLimit ? 1 : 0);
    if (steps > 0) {
        // The element stood on: the one at the limit, or else the last one whose start was written.
        if (!reachedLimit) {
            // Both positions are one run too far here. A refused decode changes neither `length`
            // nor `headerBytes`, so they still belong to the last run written and can be
            // subtracted.
            next -= headerBytes;
            start -= static_cast<int64_t>(length);
        }
        mElementFirstSample = static_cast<uint64_t>(start - offset);
        mBytePosition = static_cast<uint64_t>(next - data);
        mElementLength = length;
        mElementByteCount = headerBytes;
        mIndexInElement = 0;
        // Each step onto another run flips the level, so only the parity counts: three steps
        // change it, four do not.
        mLevel = static_cast<BitState>(mLevel ^ (steps & 1U));
    }
    return count;
}

void SampleSequence::Iterator::DecodeLongRunHeader() {
    uint64_t length = 0;
    uint32_t byteCount = 0;
    if (Detail::DecodeLongRun(mData, mByteCount, mBytePosition, length, byteCount) !=
        Detail::LongRunDecoding::Decoded) {
        SetEnd();
        return;
    }
    mIsRun = true;
    mElementLength = length;
    mElementByteCount = byteCount;
}

SampleSequence::Iterator::LongRun SampleSequence::Iterator::DecodeLongRunAt(const uint8_t* data,
                                                                            uint64_t size,
                                                                            uint64_t position) {
    LongRun run{0, 0, false};
    run.decoded =
        Detail::DecodeLongRun(data, size, position, run.length, run.byteCount) == Detail::LongRunDecoding::Decoded;
    return run;
}

// The first sample number is kept, so GetSampleNumber still reports the samples that precede this
// position.
void SampleSequence::Iterator::SetEnd() {
    mBytePosition = mByteCount;
    mIsRun = true;
    mElementLength = 0;
    mElementByteCount = 0;
    mIndexInElement = 0;
}

void SampleSequence::Iterator::MoveTo(uint64_t n) {
    if (!mSequence) {
        throw TervanException("Sample index out of range");
    }
    // AdvanceTo cannot go back, so the entry has to start at or before n.
    const SeekEntry& entry = mSequence->FindSeekEntry(n);
    Seek(*mSequence, entry.mBytePosition, entry.mFirstSample, entry.mLevel);
    AdvanceTo(n);
}

bool SampleSequence::Iterator::operator--() {
    if (GetSampleNumber() == 0) {
        return false;
    }
    if (mIndexInElement > 0) {
        --mIndexInElement;
    } else {
        // With index 0 and a nonzero sample number, the element's first sample is at least 1, so
        // the subtraction cannot wrap. At the end position it yields the last sample.
        MoveTo(mElementFirstSample - 1);
    }
    return true;
}

void SampleSequence::Iterator::PreviousElement() {
    if (mElementFirstSample == 0) {
        mIndexInElement = 0;
    } else {
        MoveTo(mElementFirstSample - 1);
    }
}

// For levels L H H L H at samples 0 to 4, starting on 4: kind 0 first finds the Low at 3, then the
// High at 2, while kinds 1 and 2 stop at 3.
bool SampleSequence::Iterator::FindPreviousEdge(uint32_t kind) {
    if (GetSampleNumber() == 0) {
        return false;
    }
    if (AtEnd()) {
        // No current sample: start from the last one.
        MoveTo(mElementFirstSample - 1);
    }
    const BitState current = GetState();
    const BitState opposite = static_cast<BitState>(current ^ 1U);
    if (kind >= 2) {
        return SearchBackward(opposite);
    }
    const BitState sought = kind == 0 ? BitState_impl::High : BitState_impl::Low;
    // Already standing on the sought level, the search must leave this stretch first, or it would
    // match the current sample.
    if (current == sought && !SearchBackward(opposite)) {
        return false;
    }
    return SearchBackward(sought);
}

bool SampleSequence::Iterator::SearchBackward(BitState level) {
    for (;;) {
        if (mIsRun) {
            // MoveTo lands on the last sample of the earlier element, so a matching run needs no
            // index change to give its latest sample.
            if (mLevel == level) {
                return true;
            }
        } else {
            const uint8_t bits = mData[mBytePosition];
            // An index of 3 visits samples 3, 2, 1, 0; testing before the decrement ends the
            // unsigned count without wrapping. Sample 0 sits in bit 6.
            for (uint64_t i = mIndexInElement + 1; i-- > 0;) {
                if (static_cast<BitState>((bits >> (6 - i)) & 1U) == level) {
                    mIndexInElement = i;
                    return true;
                }
            }
        }
        // Nothing earlier in this element; the first element ends the search at sample 0.
        if (mElementFirstSample == 0) {
            mIndexInElement = 0;
            return false;
        }
        MoveTo(mElementFirstSample - 1);
    }
}

} // namespace Tervan::Digital
