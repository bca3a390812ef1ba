#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/detail/DataCollectionReaderIteratorBase.h"
#include "sample_data/detail/DataCollectionReaderPosition.h"

#include <cstdint>

namespace Tervan::Graph {

// A position in an analog reader's samples [first sample, end sample]: a sample number and the chunk that holds it.
// A value type; copies move independently. Valid while its reader lives (moving the reader handle is fine). Chunks
// without samples are stepped over. Operations that fail leave the iterator unchanged, except after the collection is
// destroyed (the iterator is then no longer usable, but never reads freed memory).
//
// A default-constructed iterator belongs to no reader and must be assigned before use.
class AnalogDataCollection::Reader::Iterator
    : public Detail::DataCollectionReaderIteratorBase<
          AnalogDataCollection::Reader::Iterator,
          Detail::DataCollectionReaderPosition<AnalogData, Detail::NoChunkCursor>> {
public:
    Iterator() = default;

    // The current sample; "Out of range" at the end.
    int16_t operator*() const;
    // The sample at sample number + offset, without moving; "Out of range" outside [first sample, end sample).
    int16_t operator[](int64_t offset) const;

    // The first sample after this one strictly above (below) the level, or the end. Whole chunks and pyramid nodes
    // without a match are skipped. "Out of range" from the end.
    Iterator FindNextAbove(int16_t level) const;
    Iterator FindNextBelow(int16_t level) const;

private:
    friend class Reader;

    using State = Detail::DataCollectionReaderPosition<AnalogData, Detail::NoChunkCursor>;

    // Positioned at `sample`; "Out of range" outside [first sample, end sample].
    Iterator(const Internals* reader, int64_t sample);

    template <typename Match>
    Iterator FindNext(Match match) const;
};

// What FindNextEdge reports: how the search ended and where.
struct AnalogDataCollection::Reader::EdgeSearchResult {
    EdgeSearchStatus mStatus = EdgeSearchStatus::EndOfData;
    Iterator mPosition;
};

} // namespace Tervan::Graph
