/*
 * Derives the starting state of a channel's digital and analog sides from its kind and
 * capabilities, then guards later switching. Both switching methods check the capability before
 * they assign, so a refused call leaves the state as it was.
 */
#include "vantix_interface/settings/ChannelConfiguration.h"

#include "vantix_interface/settings/DeviceSettingsException.h"

namespace {

// The kind decides whether a side exists; the capability is consulted only after that. A Digital
// channel's analog side is NotApplicable whatever its capability.
ChannelEnableState InitialState(bool present, ChannelCapability capability) {
    if (!present) {
        return ChannelEnableState::NotApplicable;
    }
    return capability == ChannelCapability::HardwareDisabled ? ChannelEnableState::Disabled
                                                             : ChannelEnableState::Enabled;
}

} // namespace

ChannelConfiguration::ChannelConfiguration(ChannelKind kind,
                                           ChannelCapability digitalCapability,
                                           ChannelCapability analogCapability,
                                           float minimumVoltage,
                                           float maximumVoltage)
    : mMinimumVoltage(minimumVoltage),
      mMaximumVoltage(maximumVoltage),
      mKind(kind),
      mDigitalCapability(digitalCapability),
      mAnalogCapability(analogCapability),
      mDigitalState(InitialState(kind != ChannelKind::Analog, digitalCapability)),
      mAnalogState(InitialState(kind != ChannelKind::Digital, analogCapability)) {}

void ChannelConfiguration::EnableDigital(bool enable) {
    if (enable) {
        if (mDigitalCapability == ChannelCapability::HardwareDisabled) {
            throw DeviceSettingsException("digital channel cannot be enabled");
        }
        mDigitalState = ChannelEnableState::Enabled;
        return;
    }
    // Applies to a hardware-disabled side too: disabling it throws although it is already
    // disabled.
    if (mDigitalCapability != ChannelCapability::Toggleable) {
        throw DeviceSettingsException("invalid enable state");
    }
    mDigitalState = ChannelEnableState::Disabled;
}

void ChannelConfiguration::EnableAnalog(bool enable) {
    // Stricter than EnableDigital: enabling an analog side that is AlwaysEnabled throws as well,
    // so callers should ask IsAnalogToggleable first.
    if (mAnalogCapability != ChannelCapability::Toggleable) {
        throw DeviceSettingsException("invalid enable state");
    }
    mAnalogState = enable ? ChannelEnableState::Enabled : ChannelEnableState::Disabled;
}
