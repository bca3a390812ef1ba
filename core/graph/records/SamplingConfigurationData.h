#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

#include <cstddef>

namespace Tervan::Graph {

// Announces the sample rate and the time of sample zero of the stream that follows it on a port. Has no JSON form.
class SamplingConfigurationData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    SamplingConfigurationData(const SamplingConfiguration& configuration, double auxiliaryValue);

    // The size of the record itself, whatever it holds.
    size_t GetMemoryBytes() const override;

    SamplingConfiguration mSamplingConfiguration;
    // Carried along with the configuration: producers pass 0, or the value a store kept from an earlier record.
    double mAuxiliaryValue = 0.0;
};

} // namespace Tervan::Graph
