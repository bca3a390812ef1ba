#pragma once

#include "graph/engine/Api.h"
#include "sample_data/DigitalDataCollection.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <string>

namespace Tervan::Graph {

// What a digital store lends to the nodes that read it (renderers, measurers, exporters, the analyzer host): readers
// of its collection and the collection's sampling configuration. Made by the store's GetApi, one object per API
// connection.
//
// The interface shares the store's collection, so it stays safe to use after the store node is gone; its readers,
// those taken before and after, then fail as readers of a destroyed collection. It holds no lock and no state of its
// own, so one object may be used from several threads.
class DigitalStoreApi : public Api {
public:
    // "Tervan::Graph::DigitalStoreApi", the type id a store lists as provided and a consumer as accepted.
    static const std::string& GetTypeName();

    explicit DigitalStoreApi(const DigitalDataCollection& collection);
    ~DigitalStoreApi() override;

    // A new reader: a snapshot of the chunks visible now and of the sampling configuration.
    DigitalDataCollection::Reader GetReader() const;
    // Rate 0 and time zero while the store has received none.
    SamplingConfiguration GetSamplingConfiguration() const;
    bool HasSamplingConfiguration() const;

private:
    DigitalDataCollection mCollection;
};

} // namespace Tervan::Graph
