#include "usb_interface_node/detail/SimulatedDevices.h"

#include "tervan_base/Assert.h"

#include <array>

namespace Tervan::Graph::Detail {

std::span<const SimulatedDevice> SimulatedDevices() {
    // Offered when no device is connected: the models whose simulation streams data. The 16-channel and 8-channel
    // digital models end a simulated capture at once with a setup failure, so among the models this build has only
    // the 4-channel model is offered by default.
    static const std::array<SimulatedDevice, 3> devices{{
        {DeviceId(1000000, ::DeviceType::Vantix16), false},
        {DeviceId(1000002, ::DeviceType::Vantix), false},
        {DeviceId(1000005, ::DeviceType::Vantix4), true},
    }};
    return devices;
}

void AddSimulatedDevice(DevicesManagerInterface& facade, DeviceId id) {
    if (id == DeviceId(1000000, ::DeviceType::Vantix16)) {
        facade.AddFakeVantix16Device(id);
    } else if (id == DeviceId(1000002, ::DeviceType::Vantix)) {
        facade.AddFakeVantixDevice(id);
    } else if (id == DeviceId(1000005, ::DeviceType::Vantix4)) {
        facade.AddFakeVantixTamselDevice(id);
    } else {
        TERVAN_ASSERT_FAIL("Unknown fake device in list");
    }
}

} // namespace Tervan::Graph::Detail
