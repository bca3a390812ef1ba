#pragma once

#include "exporter_node/SignalType.h"
#include "graph/records/BitState.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"

#include <cstdint>

namespace Tervan::Graph {

// What each export node kind reads: the store interface it takes and that interface's reader and sample type.
template <SignalType Signal>
struct ExporterKind;

template <>
struct ExporterKind<SignalType::Digital> {
    using StoreApi = DigitalStoreApi;
    using Reader = DigitalDataCollection::Reader;
    using Sample = Digital::BitState;
};

template <>
struct ExporterKind<SignalType::Analog> {
    using StoreApi = AnalogStoreApi;
    using Reader = AnalogDataCollection::Reader;
    using Sample = int16_t;
};

} // namespace Tervan::Graph
