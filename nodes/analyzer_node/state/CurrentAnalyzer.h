#pragma once

#include "analyzer_node/state/AnalyzerSettingsState.h"
#include "tervan_base/time/TimeRange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Tervan::Graph {

// The analyzer cannot run: its settings were refused.
struct NotReady {
    friend bool operator==(const NotReady&, const NotReady&) = default;
};

// The analyzer can run; what its analysis and simulation are doing.
struct Ready {
    bool mIsAnalyzing = false;
    bool mIsSimulating = false;
    bool mIsExporting = false;
    // From the analysis's starting time to the time of the furthest sample it reported.
    std::optional<TimeRange> mProcessedInterval;
    std::optional<double> mExportProgressPercentage;
    std::vector<int32_t> mChannelsWithBubbles;
    std::vector<int32_t> mChannelsWithMarkers;
    friend bool operator==(const Ready&, const Ready&) = default;
};

using AnalyzerStatus = std::variant<NotReady, Ready>;

// The selected analyzer: its plug-in's name, whether it is ready, and its settings.
struct CurrentAnalyzer {
    std::string mName;
    double mMinimumSimulationSampleRate = 0.0;
    AnalyzerStatus mState;
    AnalyzerSettingsState mSettings;
    friend bool operator==(const CurrentAnalyzer&, const CurrentAnalyzer&) = default;
};

} // namespace Tervan::Graph
