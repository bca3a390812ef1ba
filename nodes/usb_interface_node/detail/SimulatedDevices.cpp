/*
 * Keeps a fixed table of simulated devices and turns an id from it into the matching call on the
 * devices facade. The ids are spelled out twice, in the table and in the branches that pick the
 * call, so the two must change together. An id that fits no branch ends in a failed assertion.
 */
#include "usb_interface_node/detail/SimulatedDevices.h"

#include "tervan_base/diagnostics/Assert.h"

#include <array>

namespace Tervan::Graph::Detail {

std::span<const SimulatedDevice> SimulatedDevices() {
    // The two-FPGA models are offered when no device is connected. The pending set orders ids by model, so they are
    // added as Vantix 8, Vantix Pro 8, Vantix Pro 16.
    static const std::array<SimulatedDevice, 6> devices{{
        {DeviceId(1000000, ::DeviceType::Vantix16), false},
        {DeviceId(1000001, ::DeviceType::VantixPro16), true},
        {DeviceId(1000002, ::DeviceType::Vantix), false},
        {DeviceId(1000003, ::DeviceType::Vantix8), true},
        {DeviceId(1000004, ::DeviceType::VantixPro8), true},
        {DeviceId(1000005, ::DeviceType::Vantix4), false},
    }};
    // The span views a function-local static, so it stays valid after the return.
    return devices;
}

void AddSimulatedDevice(DevicesManagerInterface& facade, DeviceId id) {
    if (id == DeviceId(1000000, ::DeviceType::Vantix16)) {
        facade.AddFakeVantix16Device(id);
    } else if (id == DeviceId(1000001, ::DeviceType::VantixPro16)) {
        facade.AddFakeVantixPro16Device(id);
    } else if (id == DeviceId(1000002, ::DeviceType::Vantix)) {
        facade.AddFakeVantixDevice(id);
    } else if (id == DeviceId(1000003, ::DeviceType::Vantix8)) {
        facade.AddFakeVantixOrvaneDevice(id);
    } else if (id == DeviceId(1000004, ::DeviceType::VantixPro8)) {
        facade.AddFakeVantixPro8Device(id);
    } else if (id == DeviceId(1000005, ::DeviceType::Vantix4)) {
        facade.AddFakeVantixTamselDevice(id);
    } else {
        // Reached also by a row added to the table without a branch of its own here.
        TERVAN_ASSERT_FAIL("Unknown fake device in list");
    }
}

} // namespace Tervan::Graph::Detail
