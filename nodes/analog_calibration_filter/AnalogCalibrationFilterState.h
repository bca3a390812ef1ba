#pragma once

#include "graph/records/calibration/Calibration.h"
#include "graph/state/NodeState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/TypeId.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// The state record of an analog calibration filter node: the device's calibration and the analog channel whose sets
// the node uses, each set by its action (SetCalibration, SetChannel) and never cleared again. The node reads them
// when a stream begins. The sampling configuration of the SynchronousState part is never set.
class AnalogCalibrationFilterState : public virtual SynchronousState, public NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogCalibrationFilterState();
    AnalogCalibrationFilterState(const AnalogCalibrationFilterState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~AnalogCalibrationFilterState() override;

    std::optional<Calibration> mCalibration;
    std::optional<int64_t> mChannel;

    // The calibration and channel as each action left them, with when, oldest first and at most kHistory of them:
    // a capture is filtered with what held when it started, however late its stream reaches the node (a capture
    // started in a stopped graph). Not part of the JSON form. Each calibration is shared, not copied, by the clones of
    // the state that every action makes.
    struct Setting {
        std::chrono::steady_clock::time_point mAt;
        std::shared_ptr<const Calibration> mCalibration;
        std::optional<int64_t> mChannel;
    };
    static constexpr size_t kHistory = 64;
    std::vector<Setting> mHistory;

    // Notes the calibration and channel as they are now in the history.
    void NoteSetting();
    // The calibration and channel that held at `time`: those of the last setting made at or before it (the oldest one
    // kept when the history has let go of earlier ones); those set now when nothing was set by then (a node put in
    // place of another during a capture takes the rest of its stream with what it is given).
    std::pair<std::optional<Calibration>, std::optional<int64_t>> SettingAt(
        std::chrono::steady_clock::time_point time) const;
};

} // namespace Tervan::Graph
