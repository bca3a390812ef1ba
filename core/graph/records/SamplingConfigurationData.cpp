#include "graph/records/SamplingConfigurationData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(SamplingConfigurationData, "Tervan::Graph::SamplingConfigurationData")

SamplingConfigurationData::SamplingConfigurationData(const SamplingConfiguration& configuration, double auxiliaryValue)
    : Data(TypeId()), mSamplingConfiguration(configuration), mAuxiliaryValue(auxiliaryValue) {}

size_t SamplingConfigurationData::GetMemoryBytes() const {
    return sizeof(SamplingConfigurationData);
}

std::shared_ptr<SamplingConfigurationData> SamplingConfigurationData::TakingUp(int64_t samples) const {
    auto record = std::make_shared<SamplingConfigurationData>(*this);
    record->mSamplingConfiguration.mSampleZeroTime.AddSamples(samples, mSamplingConfiguration.mSampleRate);
    record->mResumeSample += samples;
    // A store passes its own numbering on: the record takes the stream up that many samples further.
    if (record->mSampleNumber != 0) {
        record->mSampleNumber += samples;
    }
    return record;
}

} // namespace Tervan::Graph
