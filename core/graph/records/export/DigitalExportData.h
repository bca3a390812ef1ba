#pragma once

#include "graph/records/BitState.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Tervan::Graph {

// The digital samples of an export: the level of the first sample and the positions at which the level changes.
struct DigitalExportData {
    // Level Low, no transitions.
    DigitalExportData() = default;
    // The given transitions, level Low.
    explicit DigitalExportData(const std::vector<int64_t>& transitions) : mTransitions(transitions) {}

    bool operator==(const DigitalExportData& other) const = default;

    // The level of the first exported sample. Present (Low) unless cleared.
    std::optional<Digital::BitState> mInitialBitState = Digital::BitState::Low;
    // Ascending positions, counted from 0 at the first exported sample, of the samples whose level differs from the
    // sample before.
    std::optional<std::vector<int64_t>> mTransitions;
};

} // namespace Tervan::Graph
