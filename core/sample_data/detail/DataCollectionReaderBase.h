#pragma once

#include "sample_data/SampleData.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>
#include <memory>

namespace Tervan::Graph::Detail {

template <typename T>
struct DataCollectionReaderInternals;

// What the analog and the digital reader share: the handle on their internals (the registration with the collection
// and the sampling configuration of the moment the reader was made) and what is answered from those alone. The
// members are defined beside the internals, in DataCollectionReaderInternals.h, and instantiated by each reader.
template <typename T>
class DataCollectionReaderBase {
public:
    DataCollectionReaderBase(DataCollectionReaderBase&& other) noexcept;
    // Unregisters the reader this handle held before, as the destructor does.
    DataCollectionReaderBase& operator=(DataCollectionReaderBase&& other) noexcept;
    // Unregisters from the collection, which may free chunks a discard was waiting for (their released callback then
    // runs on this thread). A collection already gone is no error.
    ~DataCollectionReaderBase();
    DataCollectionReaderBase(const DataCollectionReaderBase&) = delete;
    DataCollectionReaderBase& operator=(const DataCollectionReaderBase&) = delete;

    // {0, 0} when no chunk was visible.
    SampleInterval GetSampleInterval() const;
    // The times of the first and the end sample.
    TimeRange GetTimeInterval() const;

    // The table entry of a chunk of the snapshot; std::range_error "Attempt to call DataCollection::Reader::operator[]
    // with out of bounds index" outside it.
    SampleData<T> GetChunk(uint64_t chunkIndex) const;

protected:
    using Internals = DataCollectionReaderInternals<T>;

    explicit DataCollectionReaderBase(std::unique_ptr<Internals> internals) noexcept;

    std::unique_ptr<Internals> mInternals;
};

} // namespace Tervan::Graph::Detail
