#pragma once

#include "vantix_interface/common/IntegerTypes.h"

// What a channel samples.
enum class ChannelKind : U32 {
    Digital = 0,
    Analog = 1,
    DigitalAndAnalog = 2,
};

// What one side (digital or analog) of a channel allows.
enum class ChannelCapability : U32 {
    AlwaysEnabled = 0,    // always captured, cannot be switched
    Toggleable = 1,       // the user switches it
    NotPresent = 2,       // the channel has no such side
    HardwareDisabled = 3, // the side exists but can never be enabled
};

enum class ChannelEnableState : U32 {
    Enabled = 0,
    Disabled = 1,
    NotApplicable = 2,
};

// One channel of a device's settings: its kind, what each side allows, what each side currently does, and the analog
// input range. Every side that exists starts enabled unless it is hardware-disabled.
class ChannelConfiguration {
public:
    ChannelConfiguration(ChannelKind kind,
                         ChannelCapability digitalCapability,
                         ChannelCapability analogCapability,
                         float minimumVoltage,
                         float maximumVoltage);

    ChannelKind GetKind() const { return mKind; }
    bool HasDigital() const { return mKind != ChannelKind::Analog; }
    bool HasAnalog() const { return mKind != ChannelKind::Digital; }
    ChannelCapability GetDigitalCapability() const { return mDigitalCapability; }
    ChannelCapability GetAnalogCapability() const { return mAnalogCapability; }
    bool IsDigitalToggleable() const { return mDigitalCapability == ChannelCapability::Toggleable; }
    bool IsAnalogToggleable() const { return mAnalogCapability == ChannelCapability::Toggleable; }
    bool IsDigitalHardwareDisabled() const { return mDigitalCapability == ChannelCapability::HardwareDisabled; }
    bool IsAnalogHardwareDisabled() const { return mAnalogCapability == ChannelCapability::HardwareDisabled; }
    bool IsDigitalEnabled() const { return mDigitalState == ChannelEnableState::Enabled; }
    bool IsAnalogEnabled() const { return mAnalogState == ChannelEnableState::Enabled; }
    ChannelEnableState GetDigitalState() const { return mDigitalState; }
    ChannelEnableState GetAnalogState() const { return mAnalogState; }
    float GetMinimumVoltage() const { return mMinimumVoltage; }
    float GetMaximumVoltage() const { return mMaximumVoltage; }

    // Enabling is refused on a hardware-disabled side ("digital channel cannot be enabled") and otherwise accepted,
    // also on an always-enabled side, which stays enabled; disabling needs a toggleable side ("invalid enable state").
    // Refusals throw DeviceSettingsException and change nothing.
    void EnableDigital(bool enable);
    // Both directions need a toggleable analog side ("invalid enable state").
    void EnableAnalog(bool enable);

    friend bool operator==(const ChannelConfiguration&, const ChannelConfiguration&) = default;

private:
    float mMinimumVoltage;
    float mMaximumVoltage;
    ChannelKind mKind;
    ChannelCapability mDigitalCapability;
    ChannelCapability mAnalogCapability;
    ChannelEnableState mDigitalState;
    ChannelEnableState mAnalogState;
};
