/*
 * Answers a reading node's questions about an analog store by passing each one to the collection
 * object the interface keeps, without caching any answer between calls.
 */
#include "stores/AnalogStoreApi.h"

#include "sample_data/AnalogDataCollectionReader.h"

namespace Tervan::Graph {

// The string is built on the first call and then reused, so callers may keep the returned
// reference.
const std::string& AnalogStoreApi::GetTypeName() {
    static const std::string name("Tervan::Graph::AnalogStoreApi");
    return name;
}

AnalogStoreApi::AnalogStoreApi(const AnalogDataCollection& collection) : mCollection(collection) {}

AnalogStoreApi::~AnalogStoreApi() = default;

AnalogDataCollection::Reader AnalogStoreApi::GetReader() const {
    return mCollection.GetReader();
}

SamplingConfiguration AnalogStoreApi::GetSamplingConfiguration() const {
    return mCollection.GetSamplingConfiguration();
}

bool AnalogStoreApi::HasSamplingConfiguration() const {
    return mCollection.HasSamplingConfiguration();
}

} // namespace Tervan::Graph
