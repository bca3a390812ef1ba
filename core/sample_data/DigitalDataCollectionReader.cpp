/*
 * Creates readers over a collection's snapshot and implements the run walk and the backward edge
 * search. A reader's registration supplies the sample bounds and the change counts, while its
 * iterators point at the reader's internals. Both searches work on cursors inside one chunk at a
 * time, so chunk-relative indexes must be turned into absolute sample numbers and chunk boundaries
 * need separate handling.
 */
#include "sample_data/DigitalDataCollectionReader.h"

#include "sample_data/detail/DataCollectionReaderInternals.h"
#include "sample_data/detail/DigitalDataCollectionInternals.h"

#include <utility>

namespace Tervan::Graph {

using Reader = DigitalDataCollection::Reader;
using Digital::BitState;
namespace Levels = Digital::BitState_impl;

template class Detail::DataCollectionReaderBase<DigitalData>;

DigitalDataCollection::Reader DigitalDataCollection::GetReader() const {
    return Reader(Reader::Internals::Register(*mInternals));
}

// Takes no lock, so a true result can be outdated as soon as another thread appends or discards.
bool Reader::IsCurrent() const noexcept {
    return GetChangeCount().load(std::memory_order_acquire) == GetChangesSeen();
}

const std::atomic<uint64_t>& Reader::GetChangeCount() const noexcept {
    return mInternals->mRegistration.GetChangeCount();
}

uint64_t Reader::GetChangesSeen() const noexcept {
    return mInternals->mRegistration.GetChangesSeen();
}

// The iterator gets the address of the internals, not of the handle, which is why it survives a
// move of the reader but not its destruction.
Reader::Iterator Reader::Begin() const {
    return Iterator(mInternals.get(), mInternals->mRegistration.GetFirstSample());
}

Reader::Iterator Reader::End() const {
    return Iterator(mInternals.get(), mInternals->mRegistration.GetEndSample());
}

Reader::Iterator Reader::IteratorAt(int64_t sample) const {
    return Iterator(mInternals.get(), sample);
}

void Reader::VisitRuns(SampleInterval interval, const std::function<void(int64_t end, BitState level)>& visit) const {
    Detail::VisitChunkPieces(
        mInternals->mRegistration, interval, [&](const SampleData<DigitalData>& entry, int64_t first, int64_t end) {
            // The chunk's own cursor: each search skips a whole run, and nothing is copied per run.
            auto cursor =
                entry.mData->GetSampleSequence()->IteratorAt(static_cast<uint64_t>(first - entry.mFirstSample));
            // For a chunk starting at 1000 and a piece from 1010 to 1050, the cursor starts at 10
            // and localEnd is 50. An edge at 30 reports 1030; a next edge at 70 is cut to 1050 and
            // ends the piece.
            const auto localEnd = static_cast<uint64_t>(end - entry.mFirstSample);
            for (;;) {
                // Read before the search, which moves the cursor onto the next run.
                const BitState level = cursor.GetState();
                cursor.FindNextEdge(static_cast<uint32_t>(EdgeType::Either));
                const uint64_t edge = cursor.GetSampleNumber();
                if (edge >= localEnd) {
                    visit(end, level);
                    return;
                }
                visit(entry.mFirstSample + static_cast<int64_t>(edge), level);
            }
        });
}

Reader::ReverseIterator Reader::FindPreviousEdge(ReverseIterator from, ReverseIterator limit, EdgeType type) {
    const int64_t limitSample = limit.base().mState.mSampleNumber;
    Iterator current = from.base();
    if (current.mState.mSampleNumber == limitSample) {
        return limit;
    }
    // Onto the sample `from` refers to; "Out of range" at the reverse end.
    --current;
    auto& state = current.mState;
    const auto kind = static_cast<uint32_t>(type);
    const bool either = type == EdgeType::Either;
    // This is the level of the earlier sample of the pair, since the search runs backwards:
    // LowToHigh stops on a High sample followed by a Low one. For Either the value is not used.
    const BitState wanted = type == EdgeType::LowToHigh ? Levels::High : Levels::Low;
    for (;;) {
        auto& cursor = state.mCursor;
        const uint64_t start = cursor.GetSampleNumber();
        const bool found = cursor.FindPreviousEdge(kind);
        // The cursor counts within the chunk, so the distance it moved back is taken off the
        // absolute number: from 1040 at index 40 back to index 29 gives 1029. Number, index and
        // cursor must stay in step for the moves that follow.
        const int64_t candidate = state.mSampleNumber - static_cast<int64_t>(start - cursor.GetSampleNumber());
        state.mSampleNumber = candidate;
        state.mIndexInChunk = cursor.GetSampleNumber();
        if (found) {
            if (candidate < limitSample) {
                return limit;
            }
            break;
        }
        // The cursor stands on the chunk's first sample; the transition sought may lie between it and the sample
        // before, which the limit must still allow.
        if (candidate <= limitSample) {
            // Here equality fails too, unlike for a found edge: with the limit and the chunk's
            // first sample both at 1000, the next candidate would be 999. Stopping also keeps the
            // search from stepping before the first chunk.
            return limit;
        }
        // Saved before EnterPreviousChunk moves the cursor to another chunk, because an edge at
        // the boundary shows only by comparing the two levels.
        const BitState chunkFirstLevel = cursor.GetState();
        state.EnterPreviousChunk();
        const BitState lastLevel = state.mCursor.GetState();
        if (lastLevel != chunkFirstLevel && (either || lastLevel == wanted)) {
            break;
        }
    }
    // The result's base stands on the first sample after the transition.
    ++current;
    // A reverse iterator reads the sample before its base, so an edge found at 1029 needs base
    // 1030.
    return ReverseIterator(std::move(current));
}

} // namespace Tervan::Graph
