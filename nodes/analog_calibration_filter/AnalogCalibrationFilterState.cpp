#include "analog_calibration_filter/AnalogCalibrationFilterState.h"

#include "graph/state/CloneStateRecord.h"

#include <algorithm>
#include <iterator>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogCalibrationFilterState, "Tervan::Graph::AnalogCalibrationFilterState")

AnalogCalibrationFilterState::AnalogCalibrationFilterState() : Redux::State(TypeId()) {}

AnalogCalibrationFilterState::AnalogCalibrationFilterState(const AnalogCalibrationFilterState& other) = default;

std::shared_ptr<Redux::State> AnalogCalibrationFilterState::Clone() const {
    return CloneStateRecord(*this);
}

AnalogCalibrationFilterState::~AnalogCalibrationFilterState() = default;

void AnalogCalibrationFilterState::NoteSetting() {
    if (mHistory.size() == kHistory) {
        mHistory.erase(mHistory.begin());
    }
    mHistory.push_back({std::chrono::steady_clock::now(), mCalibration, mChannel});
}

std::pair<std::optional<Calibration>, std::optional<int64_t>> AnalogCalibrationFilterState::SettingAt(
    std::chrono::steady_clock::time_point time) const {
    const auto after = std::find_if(mHistory.begin(), mHistory.end(),
                                    [&](const Setting& setting) { return setting.mAt > time; });
    if (after != mHistory.begin()) {
        return {std::prev(after)->mCalibration, std::prev(after)->mChannel};
    }
    if (mHistory.size() == kHistory) {
        return {mHistory.front().mCalibration, mHistory.front().mChannel};
    }
    // Nothing set yet then (a node put in place during the capture): what is set now.
    return {mCalibration, mChannel};
}

} // namespace Tervan::Graph
