#pragma once

#include "usb_interface_node/TervanDeviceState.h"
#include "usb_interface_node/detail/DeviceEntry.h"

#include "graph/records/device/DeviceType.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "vantix_interface/settings/DeviceType.h"

#include <memory>

namespace Tervan::Graph::Detail {

// The graph's model of a driver model; a type that is no capture model is a programming error
// ("Unknown device type").
Graph::DeviceType ConvertDeviceType(::DeviceType type);

// The state's description of a device entry: identity, capabilities, settings.
TervanDeviceState::ConnectedDevice MakeConnectedDevice(const DeviceEntry& entry, UsbDeviceId id);

// The disaggregator's settings for a capture with `settings`: the model's stream layout, its enabled channels and each
// enabled channel's sampling configuration (rate, the epoch as time of sample zero). Throws TervanException when the
// settings describe no stream (a mixed capture without rates or channels).
std::shared_ptr<DisaggregatorSettingsData> MakeDisaggregatorSettings(const DeviceSettings& settings);

} // namespace Tervan::Graph::Detail
