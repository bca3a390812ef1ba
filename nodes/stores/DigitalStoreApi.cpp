/*
 * Lends a digital store's collection to other nodes by asking the collection object it keeps
 * afresh on each call.
 */
#include "stores/DigitalStoreApi.h"

#include "sample_data/DigitalDataCollectionReader.h"

namespace Tervan::Graph {

const std::string& DigitalStoreApi::GetTypeName() {
    static const std::string name("Tervan::Graph::DigitalStoreApi");
    return name;
}

DigitalStoreApi::DigitalStoreApi(const DigitalDataCollection& collection) : mCollection(collection) {}

DigitalStoreApi::~DigitalStoreApi() = default;

DigitalDataCollection::Reader DigitalStoreApi::GetReader() const {
    return mCollection.GetReader();
}

// A separate query from HasSamplingConfiguration, so a configuration may arrive between the two
// calls; check for rate 0 before dividing by it.
SamplingConfiguration DigitalStoreApi::GetSamplingConfiguration() const {
    return mCollection.GetSamplingConfiguration();
}

bool DigitalStoreApi::HasSamplingConfiguration() const {
    return mCollection.HasSamplingConfiguration();
}

} // namespace Tervan::Graph
