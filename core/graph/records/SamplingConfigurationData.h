#pragma once

#include "graph/engine/Data.h"
#include "graph/records/device/CaptureCutoff.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <memory>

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
    // The capture whose stream the record opens, when it opens one (not owned: the capture's transfers and its end
    // hold it while any of its records is on its way). A node that drops records of the stream tells the capture's
    // owner through it that the capture is not stored whole.
    std::weak_ptr<CaptureCutoff> mCapture;
};

} // namespace Tervan::Graph
