#pragma once

#include "usb_interface_node/TervanDeviceState.h"

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <optional>
#include <string>

// The client's one-setting-at-a-time actions for a device. They change no state themselves: the capture interface
// node carries them out with the handlers it registers for their type ids. Each reads and writes itself (through
// ToFromJsonConverter); the readers do not look at "type". Ids travel as decimal strings.
namespace Tervan::Graph::DeviceAdapterActions {

// Reads "deviceId", "analog", "digital" (a rate absent or null is unset); writes an unset rate as null.
struct SetSampleRate : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SetSampleRate();
    SetSampleRate(UsbDeviceId id, std::optional<double> digitalRate, std::optional<double> analogRate);
    void FromValue(const rapidjson::Value& value);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    UsbDeviceId deviceId = 0;
    std::optional<double> digital = 0.0;
    std::optional<double> analog = 0.0;
};

// Reads "deviceId", "channel" (a channel object), "enabled".
struct EnableChannel : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    EnableChannel();
    EnableChannel(UsbDeviceId id, TervanDeviceState::DeviceChannel deviceChannel, bool enable);
    void FromValue(const rapidjson::Value& value);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    UsbDeviceId deviceId = 0;
    bool enabled = false;
    TervanDeviceState::DeviceChannel channel;
};

// Reads "deviceId", "thresholdDescription".
struct SetDigitalVoltageThreshold : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SetDigitalVoltageThreshold();
    SetDigitalVoltageThreshold(UsbDeviceId id, std::string description);
    void FromValue(const rapidjson::Value& value);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    UsbDeviceId deviceId = 0;
    std::string thresholdDescription;
};

// Reads "deviceId", "ledType" ("RGB" or "Single", else "Invalid LED type: " and the text), then the LED's members.
struct SetLed : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SetLed();
    SetLed(UsbDeviceId id, TervanDeviceState::LedSetting setting);
    void FromValue(const rapidjson::Value& value);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    UsbDeviceId deviceId = 0;
    TervanDeviceState::LedSetting led;
};

// Reads "overrideUsb2PowerLimit"; names no device.
struct SetOverrideUsb2PowerLimit : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SetOverrideUsb2PowerLimit();
    explicit SetOverrideUsb2PowerLimit(bool overrideLimit);
    void FromValue(const rapidjson::Value& value);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
    bool overrideUsb2PowerLimit = false;
};

} // namespace Tervan::Graph::DeviceAdapterActions
