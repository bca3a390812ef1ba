#include "graph/records/SamplingConfigurationData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(SamplingConfigurationData, "Tervan::Graph::SamplingConfigurationData")

SamplingConfigurationData::SamplingConfigurationData(const SamplingConfiguration& configuration, double auxiliaryValue)
    : Data(TypeId()), mSamplingConfiguration(configuration), mAuxiliaryValue(auxiliaryValue) {}

size_t SamplingConfigurationData::GetMemoryBytes() const {
    return sizeof(SamplingConfigurationData);
}

} // namespace Tervan::Graph
