#pragma once

#include "graph/records/BitState.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/SampleSequenceIterator.h"
#include "sample_data/detail/DataCollectionReaderIteratorBase.h"
#include "sample_data/detail/DataCollectionReaderPosition.h"
#include "sample_data/detail/DigitalChunkCursor.h"
#include "tervan_base/time/GraphTime.h"

#include <cstdint>
#include <iterator>
#include <span>

namespace Tervan::Graph {

// A position in a digital reader's samples [first sample, end sample]: a sample number, the chunk that holds it and a
// cursor into that chunk's encoded bytes. The cursor takes a counted reference to the chunk's encoding as the iterator
// enters the chunk; stepping, searching and comparing in place copy no such reference. A value type; copies (one
// record and one cursor) move independently. Valid while its reader lives (moving the reader handle is fine). Chunks
// without samples are stepped over. Operations that fail leave the iterator unchanged, except after the collection is
// destroyed (the iterator is then no longer usable, but never reads freed memory).
//
// A default-constructed iterator belongs to no reader and must be assigned before use.
class DigitalDataCollection::Reader::Iterator
    : public Detail::DataCollectionReaderIteratorBase<
          DigitalDataCollection::Reader::Iterator,
          Detail::DataCollectionReaderPosition<DigitalData, Detail::DigitalChunkCursor>> {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Digital::BitState;
    using difference_type = int64_t;
    using pointer = void;
    using reference = Digital::BitState;

    Iterator() = default;

    // The level of the current sample; "Out of range" at the end.
    Digital::BitState operator*() const;
    // The level of the sample at sample number + offset, without moving; "Out of range" outside [first sample, end
    // sample).
    Digital::BitState operator[](int64_t offset) const;

    // The remaining moves, so that ReverseIterator has all of the standard adaptor's operations.
    Iterator& operator-=(int64_t count);
    Iterator operator+(int64_t count) const;
    Iterator operator-(int64_t count) const;
    using DataCollectionReaderIteratorBase::operator-;
    // The time of the sample by the reader's sampling configuration.
    GraphTime GetTime() const;

    // In place, as Reader::FindNextEdge: onto the first sample s with this < s < limit whose level differs from the
    // sample before it and is of the level `type` seeks, and true; when there is none, or when `limit` does not lie
    // after this iterator, it becomes `limit` and the result is false. Whole runs are skipped; a chunk's encoding is
    // taken only as the search enters it.
    bool FindNextEdge(const Iterator& limit, EdgeType type);

    // Transitions of either direction after this iterator and before `limit`, one after the other, as many as
    // `samples` holds: writes their sample numbers in order and returns how many. The iterator ends on the last one
    // written, or becomes `limit` when fewer are found. Within a chunk of runs it reads each run header once.
    uint32_t FindNextEdges(const Iterator& limit, std::span<int64_t> samples);

private:
    friend class Reader;

    using State = Detail::DataCollectionReaderPosition<DigitalData, Detail::DigitalChunkCursor>;

    // Positioned at `sample`; "Out of range" outside [first sample, end sample].
    Iterator(const Internals* reader, int64_t sample);

    // FindNextEdge from a position below `limitSample`, which lies at or before the end sample; when it returns false
    // the iterator is somewhere at or after the limit, its state not fit for use.
    bool SearchNextEdge(int64_t limitSample, EdgeType type);
};

} // namespace Tervan::Graph
