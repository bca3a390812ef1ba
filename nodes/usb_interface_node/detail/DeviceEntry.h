#pragma once

#include "usb_interface_node/TervanDeviceState.h"

#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/settings/DeviceSettings.h"
#include "vantix_interface/settings/SampleRateOption.h"

#include <memory>
#include <optional>
#include <vector>

namespace Tervan::Graph::Detail {

// What the capture interface node keeps of one connected device: the device, the rate options its settings offer now,
// the settings the client edits (handed to the device when a capture starts) and the LED setting last applied.
// Guarded by the node's device lock.
struct DeviceEntry {
    std::shared_ptr<VantixAnalyzerDevice> device;
    std::vector<SampleRateOption> sampleRateOptions;
    std::optional<DeviceSettings> settings;
    std::optional<TervanDeviceState::LedSetting> led;

    // Applies an LED setting of the device's own kind (single colour or RGB) and records it; another kind does nothing.
    void SetLed(const TervanDeviceState::LedSetting& setting);
    // A complete settings object: rate, enabled channels, threshold (and a 16-channel model's input level), LED; a
    // threshold or LED left out keeps the one selected.
    // Channels the device lacks are skipped with a line naming them. A request that would leave no side of any
    // channel enabled is refused whole (TervanException "no channels selected") before anything changes. The rate is
    // chosen from the options offered before the channels change; the options are then recomputed for the new
    // channels (see ReselectSampleRateOption). Otherwise throws TervanException at the first part the device cannot
    // take; the parts before it stay applied.
    void ApplySettings(const TervanDeviceState::ConnectedDevice::Settings& requested);
    // One side of one channel, when the channel exists and the side may take the change; then the rate options are
    // recomputed and the current option moves to the nearest one offered. A refused request throws TervanException
    // and changes nothing.
    void EnableChannel(const TervanDeviceState::DeviceChannel& channel, bool enabled);
    // Recomputes the options from the current channels. A current option they no longer hold is replaced by the
    // first option with the same rates (at another bandwidth level), else by the nearest one, and a line says which;
    // an empty list keeps it.
    void ReselectSampleRateOption();
};

// The rate options of the settings' interface type, groups concatenated.
std::vector<SampleRateOption> GetSampleRateOptions(const DeviceSettings& settings);
void SetSampleRateOption(DeviceSettings& settings, const SampleRateOption& option);
// The first option whose sides and rates match the request exactly (a side set exactly when the request sets it);
// TervanException "Specified sample rates not available" when none does.
SampleRateOption FindSampleRateOption(const std::vector<SampleRateOption>& options,
                                      const TervanDeviceState::SampleRateSetting& requested);
// The option nearest to `current` (summed distance of both sides; a side missing on either counts 4294967295), or
// none for an empty list.
std::optional<SampleRateOption> FindNearestSampleRateOption(const std::vector<SampleRateOption>& options,
                                                            const SampleRateOption& current);
// The rates of an option as the state shows them; unset sides (and an option never set) stay unset.
TervanDeviceState::SampleRateSetting ToSampleRateSetting(const SampleRateOption& option);

} // namespace Tervan::Graph::Detail
