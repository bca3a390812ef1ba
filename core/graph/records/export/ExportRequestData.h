#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/TimeRange.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Tervan::Graph {

// A client's request to export the samples of one signal over a span of capture time, to a file or inside the
// result. Every ExportResultData of the export carries its id.
class ExportRequestData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id 0, the zero interval, every sample, samples in the result.
    ExportRequestData();

    // The size of the record itself; the destination path's text is not counted.
    size_t GetMemoryBytes() const override;

    // Every field equal; the intervals within the time epsilon, the rates exactly.
    bool operator==(const ExportRequestData& other) const;

    uint64_t mId = 0;
    TimeRange mInterval;
    // Samples per second to keep; absent keeps every sample.
    std::optional<double> mResampleRate;
    // The file to write; absent returns the samples in the result.
    std::optional<std::string> mDestinationPath;
};

} // namespace Tervan::Graph
