#pragma once

#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/SampleData.h"
#include "sample_data/detail/DataCollectionReaderBase.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/TimeRange.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>

namespace Tervan::Graph {

// A fixed snapshot of a digital collection: the chunks and samples [first sample, end sample) visible when GetReader
// made it, with a copy of the sampling configuration of that moment. Its chunks stay stored while it exists, also
// across a discard. Samples are read from the run-length encoding in place, never decoded into arrays. Move-only;
// moving the handle keeps its iterators valid, but no iterator may outlive the reader it came from. A reader and its
// iterators carry no lock and belong to one thread at a time; other readers of the same collection may be used on
// other threads while chunks are appended and discarded.
//
// Errors: positions outside the samples throw std::range_error "Out of range"; once the collection is destroyed every
// chunk lookup throws std::runtime_error "Attempted to use Reader when its data collection has been destroyed.".
// Time conversions need the snapshot's sample rate: a reader made before any sampling configuration was set refuses
// them with std::runtime_error "Reader has no sample rate to convert times with".
class DigitalDataCollection::Reader : public Detail::DataCollectionReaderBase<DigitalData> {
public:
    class Iterator;
    // Refers to the sample before its base: the one whose base is End() to the last sample, the one whose base is
    // Begin() is the reverse end.
    using ReverseIterator = std::reverse_iterator<Iterator>;

    // Whether a reader made now would show the same samples: true until a chunk is appended to the collection or
    // hidden from it by a discard. Cheap enough to ask before every use; never waits.
    bool IsCurrent() const noexcept;
    // What IsCurrent compares, for a check made without the reader at hand: the collection's count of appends and
    // hides (alive while this reader's registration is, across moves of the handle) and its value when the reader was
    // made.
    const std::atomic<uint64_t>& GetChangeCount() const noexcept;
    uint64_t GetChangesSeen() const noexcept;

    Iterator Begin() const;
    Iterator End() const;
    // A sample in [first sample, end sample]; the end sample gives End().
    Iterator IteratorAt(int64_t sample) const;

    // The first sample s with from < s < limit whose level differs from the sample before it and is High for
    // LowToHigh, Low for HighToLow (any for Either); `limit` when there is none, or when the limit does not lie after
    // `from` (`from` itself when the two are equal). Runs are skipped whole; the result does not depend on how the
    // samples are split into chunks.
    static Iterator FindNextEdge(Iterator from, Iterator limit, EdgeType type);
    // The samples [mBegin, mEnd) run by run, without reading them one by one: `visit` gets, in order, the end (one past
    // the last sample) and the level of each stretch of one level, as the chunks' encodings hold them; a stretch that
    // crosses a chunk boundary comes in two parts of the same level. An empty interval visits nothing; one that is
    // reversed or not inside the samples throws "Out of range" before anything is visited.
    void VisitRuns(SampleInterval interval,
                   const std::function<void(int64_t end, Digital::BitState level)>& visit) const;
    // Backwards: in forward terms, the latest sample p with limit.base() <= p <= from.base() - 2 whose level differs
    // from that of p + 1 and is High for LowToHigh, Low for HighToLow (any for Either). The result refers to p, so its
    // base stands on the first sample after the transition; `limit` when there is none. "Out of range" from the
    // reverse end with a different limit.
    static ReverseIterator FindPreviousEdge(ReverseIterator from, ReverseIterator limit, EdgeType type);

private:
    friend class DigitalDataCollection;

    using DataCollectionReaderBase::DataCollectionReaderBase;
};

} // namespace Tervan::Graph

// The iterator completes the reader's interface.
#include "sample_data/DigitalDataCollectionReaderIterator.h"
