#pragma once

#include <optional>
#include <vector>

namespace Tervan::Graph {

// The analog samples of an export, converted to floats.
struct AnalogExportData {
    // No samples.
    AnalogExportData() = default;
    explicit AnalogExportData(const std::vector<float>& analogSamples) : mAnalogSamples(analogSamples) {}

    // Samples compare exactly, so a NaN never equals anything.
    bool operator==(const AnalogExportData& other) const = default;

    std::optional<std::vector<float>> mAnalogSamples;
};

} // namespace Tervan::Graph
