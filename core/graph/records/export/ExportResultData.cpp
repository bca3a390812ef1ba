/*
 * Builds the result record in its digital and analog forms, measures its sample list and compares
 * two results. Both sample constructors delegate to the one taking id, configuration and count,
 * which leaves the status in progress and the data digital without transitions, and then replace
 * the data. The sample count is stored as given, independently of the lists.
 */
#include "graph/records/export/ExportResultData.h"

#include <utility>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(ExportResultData, "Tervan::Graph::ExportResultData")

ExportResultData::ExportResultData() : Data(TypeId()) {}

ExportResultData::ExportResultData(uint64_t id,
                                   const SamplingConfiguration& samplingConfiguration,
                                   int64_t numberOfSamples)
    : Data(TypeId()), mId(id), mSamplingConfiguration(samplingConfiguration), mNumberOfSamples(numberOfSamples) {}

ExportResultData::ExportResultData(uint64_t id,
                                   const SamplingConfiguration& samplingConfiguration,
                                   int64_t numberOfSamples,
                                   const std::vector<Digital::BitState>& samples,
                                   const std::vector<int64_t>& transitions)
    : ExportResultData(id, samplingConfiguration, numberOfSamples) {
    // Wrapping the list makes the transitions present even when it is empty, unlike in a default
    // record.
    DigitalExportData data(transitions);
    // front() may not be called on an empty vector, hence the test.
    data.mInitialBitState = samples.empty() ? Digital::BitState::Low : samples.front();
    mData = std::move(data);
}

ExportResultData::ExportResultData(uint64_t id,
                                   const SamplingConfiguration& samplingConfiguration,
                                   int64_t numberOfSamples,
                                   const std::vector<float>& analogSamples)
    : ExportResultData(id, samplingConfiguration, numberOfSamples) {
    mData = AnalogExportData(analogSamples);
}

size_t ExportResultData::GetMemoryBytes() const {
    if (const auto* digital = std::get_if<DigitalExportData>(&mData)) {
        // Capacity counts, not size: ten reserved positions of 8 bytes give 80 even while the list
        // is empty.
        return digital->mTransitions ? digital->mTransitions->capacity() * sizeof(int64_t) : 0;
    }
    const auto& analog = std::get<AnalogExportData>(mData);
    return analog.mAnalogSamples ? analog.mAnalogSamples->capacity() * sizeof(float) : 0;
}

bool ExportResultData::operator==(const ExportResultData& other) const {
    return mStatus == other.mStatus && mDescription == other.mDescription && mId == other.mId &&
           mSamplingConfiguration == other.mSamplingConfiguration && mData == other.mData &&
           mNumberOfSamples == other.mNumberOfSamples;
}

} // namespace Tervan::Graph
