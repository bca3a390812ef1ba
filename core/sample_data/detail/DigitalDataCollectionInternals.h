#pragma once

#include "sample_data/DigitalData.h"
#include "sample_data/detail/DataCollectionInternals.h"

namespace Tervan::Graph::Detail {

// The private implementation of DigitalDataCollection; shared by its handles and reached by its readers.
class DigitalDataCollectionInternals : public DataCollectionInternals<DigitalData> {
public:
    using DataCollectionInternals::DataCollectionInternals;
};

} // namespace Tervan::Graph::Detail
