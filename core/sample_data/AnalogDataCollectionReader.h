#pragma once

#include "graph/records/render/ValueSet.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/MinMax.h"
#include "sample_data/SampleData.h"
#include "sample_data/detail/DataCollectionReaderBase.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace Tervan::Graph {

// A fixed snapshot of an analog collection: the chunks and samples [first sample, end sample) visible when GetReader
// made it, with a copy of the sampling configuration of that moment. Its chunks stay stored while it exists, also
// across a discard. Move-only; moving the handle keeps its iterators valid, but no iterator may outlive the reader
// it came from. A reader and its iterators carry no lock and belong to one thread at a time; other readers of the
// same collection may be used on other threads while chunks are appended and discarded.
//
// Errors: positions outside the samples throw std::range_error "Out of range"; a sample outside them given to a
// query throws std::range_error "Provided SampleNumber is out of range for this Reader"; once the collection is
// destroyed every chunk lookup throws std::runtime_error "Attempted to use Reader when its data collection has been
// destroyed.". Time conversions need the snapshot's sample rate: a reader made before any sampling configuration was
// set refuses them with std::runtime_error "Reader has no sample rate to convert times with".
class AnalogDataCollection::Reader : public Detail::DataCollectionReaderBase<AnalogData> {
public:
    class Iterator;

    enum class EdgeSearchStatus { EdgeFound = 0, LimitReached = 1, EndOfData = 2 };
    struct EdgeSearchResult;

    Iterator Begin() const;
    Iterator End() const;
    // A sample in [first sample, end sample]; the end sample gives End().
    Iterator IteratorAt(int64_t sample) const;

    // The extremes of the samples [mBegin, mEnd), from the pyramids of the chunks at both ends and the collection's
    // min/max tree over the chunks between. std::runtime_error "first sample can not be greater than last sample"
    // for an empty or reversed interval.
    MinMax GetMinMax(SampleInterval interval) const;

    // One pair per column: column i covers the samples from the time start + i * secondsPerColumn up to the start of
    // column i + 1, each edge rounded to the nearest sample; a column without samples keeps the empty pair. The start
    // must lie in the samples (also for no columns) and the last edge at or before the end sample (std::range_error
    // "Attempt to call DataCollection::Reader::operator[] with out of bounds index" otherwise). Costs per column: a
    // pyramid query in each chunk holding a column edge and a tree query over the chunks between. Fewer than 2^31
    // columns (std::length_error), a positive finite column width (std::invalid_argument).
    std::vector<MinMax> GetMinMaxColumns(GraphTime start, uint64_t columnCount, double secondsPerColumn) const;

    // The samples of a time interval (each end rounded to the nearest sample), widened by `padding` samples on both
    // sides, which must lie inside the samples ("Out of range" otherwise).
    ValueSet GetValueSet(TimeRange interval, uint64_t padding) const;
    // The samples [mBegin, mEnd): std::runtime_error "invalid SampleInterval" when empty or reversed, "Out of range"
    // unless inside the samples. Checked before anything is allocated.
    ValueSet GetValueSet(SampleInterval interval) const;

    // The samples [mBegin, mEnd) block by block, without copying: `visit` gets, in order, one span per chunk touched,
    // into that chunk's own storage (valid while this reader lives). An empty interval visits nothing; one that is
    // reversed or not inside the samples throws "Out of range" before anything is visited.
    void VisitSamples(SampleInterval interval, const std::function<void(std::span<const int16_t>)>& visit) const;

    // The first sample after `from` that lies strictly on the far side of the threshold after a sample on its near
    // side: for BelowToAbove a sample above it (from a start at or above it, a sample below it is first waited for),
    // for AboveToBelow a sample below it (mirrored), for Either the first crossing away from the starting side (a start
    // equal to the threshold counts as below). `limit` samples after `from` bound the crossing, inclusively: a crossing
    // beyond gives LimitReached at from + limit; 0 means no limit. The wait for the near side is not bounded. Without a
    // crossing: EndOfData at the end. "Out of range" when `from` is at the end.
    static EdgeSearchResult FindNextEdge(const Iterator& from, int16_t threshold, EdgeType type, int64_t limit);

private:
    friend class AnalogDataCollection;

    using DataCollectionReaderBase::DataCollectionReaderBase;
};

} // namespace Tervan::Graph

// The iterator completes the reader's interface.
#include "sample_data/AnalogDataCollectionReaderIterator.h"
