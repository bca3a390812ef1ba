#pragma once

#include "usb_interface_node/TervanDeviceState.h"

#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/TypeId.h"

#include <memory>

// The client's capture actions. They change no state themselves: the capture interface node carries them out with the
// handlers it registers for their type ids. They travel only from the client, so their converters read and write null.
namespace Tervan::Graph {

struct StartCapture : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StartCapture();
    explicit StartCapture(UsbDeviceId id);
    UsbDeviceId deviceId = 0;
};

struct StopCapture : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StopCapture();
};

// A complete settings object for one device.
struct SetTervanDeviceSettings : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SetTervanDeviceSettings();
    UsbDeviceId deviceId = 0;
    TervanDeviceState::ConnectedDevice::Settings settings;
};

// Reads "deviceId".
class StartCaptureJsonConverter : public JsonConverter {
public:
    StartCaptureJsonConverter();
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value, const ConverterRegistry&) override;
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry&) override;
};

// Reads nothing: every member is ignored.
class StopCaptureJsonConverter : public JsonConverter {
public:
    StopCaptureJsonConverter();
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value, const ConverterRegistry&) override;
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry&) override;
};

// Reads "settings" (a settings object; "json value is not an object" when absent), then "deviceId".
class SetTervanDeviceSettingsJsonConverter : public JsonConverter {
public:
    SetTervanDeviceSettingsJsonConverter();
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value, const ConverterRegistry&) override;
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry&) override;
};

} // namespace Tervan::Graph
