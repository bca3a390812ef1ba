/*
 * Holds the node's current calibration and channel beside a bounded, time-stamped history of both,
 * so that a reader can ask what held at an earlier moment. An action assigns its member first and
 * then calls NoteSetting, which snapshots the pair. SettingAt searches those snapshots and falls
 * back to the current members.
 */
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
    // Dropping the oldest entry before adding keeps the size at 64 or less; SettingAt reads a full
    // history as a sign that older settings may be gone.
    if (mHistory.size() == kHistory) {
        mHistory.erase(mHistory.begin());
    }
    mHistory.push_back({std::chrono::steady_clock::now(),
                        mCalibration ? std::make_shared<const Calibration>(*mCalibration) : nullptr, mChannel});
}

std::pair<std::optional<Calibration>, std::optional<int64_t>> AnalogCalibrationFilterState::SettingAt(
    std::chrono::steady_clock::time_point time) const {
    // Finds the first entry later than time, relying on oldest-first order; the one before it held
    // then. With entries at 10, 20 and 30, time 20 stops at 30 and yields 20.
    const auto after = std::find_if(mHistory.begin(), mHistory.end(),
                                    [&](const Setting& setting) { return setting.mAt > time; });
    const auto held = [](const Setting& setting) -> std::pair<std::optional<Calibration>, std::optional<int64_t>> {
        if (setting.mCalibration == nullptr) {
            return {std::nullopt, setting.mChannel};
        }
        return {*setting.mCalibration, setting.mChannel};
    };
    if (after != mHistory.begin()) {
        return held(*std::prev(after));
    }
    if (mHistory.size() == kHistory) {
        return held(mHistory.front());
    }
    // Nothing set yet then (a node put in place during the capture): what is set now.
    return {mCalibration, mChannel};
}

} // namespace Tervan::Graph
