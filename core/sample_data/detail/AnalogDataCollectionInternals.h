#pragma once

#include "sample_data/AnalogData.h"
#include "sample_data/detail/DataCollectionInternals.h"

namespace Tervan::Graph::Detail {

// The private implementation of AnalogDataCollection; shared by its handles and reached by its readers.
class AnalogDataCollectionInternals : public DataCollectionInternals<AnalogData> {
public:
    using DataCollectionInternals::DataCollectionInternals;
};

} // namespace Tervan::Graph::Detail
