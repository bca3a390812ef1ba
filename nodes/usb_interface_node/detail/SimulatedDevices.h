#pragma once

#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/settings/DeviceId.h"

#include <span>

namespace Tervan::Graph::Detail {

// A simulated device the node can ask its facade for, under a fixed id.
struct SimulatedDevice {
    DeviceId mId;
    // Offered whenever no device is connected.
    bool mQueuedByDefault;
};

// The simulated devices of this build, in id order.
std::span<const SimulatedDevice> SimulatedDevices();

// Asks the facade for the simulated device of `id`; an id outside the table is a programming error
// ("Unknown fake device in list").
void AddSimulatedDevice(DevicesManagerInterface& facade, DeviceId id);

} // namespace Tervan::Graph::Detail
