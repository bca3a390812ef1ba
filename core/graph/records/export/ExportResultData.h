#pragma once

#include "graph/records/export/AnalogExportData.h"
#include "graph/records/BitState.h"
#include "graph/engine/Data.h"
#include "graph/records/export/DigitalExportData.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Tervan::Graph {

// An exporter's answer to an ExportRequestData: the outcome of the export and, for an export into the result, its
// samples.
class ExportResultData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Travels by the names "InProgress", "Complete", "Error" and "Aborted".
    enum class Status : char {
        InProgress = 'P',
        Complete = 'C',
        Error = 'E',
        Aborted = 'A',
    };

    using ExportData = std::variant<DigitalExportData, AnalogExportData>;

    // In progress, id 0, rate 0, no samples (digital data at level Low).
    ExportResultData();
    ExportResultData(uint64_t id, const SamplingConfiguration& samplingConfiguration, int64_t numberOfSamples);
    // The digital exporter's result: the transitions, and the level of the first sample (Low when there is none).
    // Nothing else is taken from `samples`.
    ExportResultData(uint64_t id,
                     const SamplingConfiguration& samplingConfiguration,
                     int64_t numberOfSamples,
                     const std::vector<Digital::BitState>& samples,
                     const std::vector<int64_t>& transitions);
    // The analog exporter's result.
    ExportResultData(uint64_t id,
                     const SamplingConfiguration& samplingConfiguration,
                     int64_t numberOfSamples,
                     const std::vector<float>& analogSamples);

    // Only the room reserved for the sample list: its capacity times the element size, 0 without a list. Neither
    // the record itself nor the description is counted.
    size_t GetMemoryBytes() const override;

    // Every field equal; the sampling configurations within the time epsilon, samples exactly, the data only when
    // both hold the same kind.
    bool operator==(const ExportResultData& other) const;

    Status mStatus = Status::InProgress;
    // Free text for the client; the exporters leave it absent.
    std::optional<std::string> mDescription;
    // The id of the request answered.
    uint64_t mId = 0;
    SamplingConfiguration mSamplingConfiguration;
    ExportData mData;
    int64_t mNumberOfSamples = 0;
};

} // namespace Tervan::Graph
