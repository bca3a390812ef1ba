#pragma once

#include "vantix_interface/settings/DeviceSettings.h"

#include <optional>
#include <vector>

// Settings of the mixed-stream models (Vantix8 and the professional models) as the capture interface node prepares
// them for a capture.

// The channel numbers 0 to `count` - 1.
std::vector<U32> FirstChannels(U32 count);

// Enables exactly the listed channels on each side.
void EnableChannels(DeviceSettings& settings, const std::vector<U32>& digital, const std::vector<U32>& analog);

// Selects the first option the settings offer with these rates (0: the option has no such rate) and returns it;
// nullopt, with nothing selected, when none is offered.
std::optional<SampleRateOption> SelectAdvancedOption(DeviceSettings& settings,
                                                     U32 digitalRate,
                                                     U32 analogPhysicalRate,
                                                     U32 analogDeliveredRate);

// Selects the first offered option with a digital rate beside this analog pair.
std::optional<SampleRateOption> SelectFirstMixedOption(DeviceSettings& settings,
                                                       U32 analogPhysicalRate,
                                                       U32 analogDeliveredRate);

// Settings of a simulated board of `type` with `channelCount` channels (both sides toggleable, all enabled) on
// SuperSpeed, offering exactly these rates, and the threshold options given.
DeviceSettings MakeAdvancedSettings(DeviceType type,
                                    U32 channelCount,
                                    std::vector<U32> digitalRates,
                                    std::vector<std::pair<U32, U32>> analogRatePairs,
                                    const std::vector<std::string>& thresholds = {});
