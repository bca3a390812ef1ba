#pragma once

#include "graph/records/calibration/Calibration.h"
#include "graph/state/NodeState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <memory>
#include <optional>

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
};

} // namespace Tervan::Graph
