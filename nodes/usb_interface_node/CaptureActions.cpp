/*
 * Builds capture actions from a client's JSON. Each action hands its own type id to the Action
 * base and its converter hands the same id to JsonConverter, which is what pairs the two. FromJson
 * creates a default action, fills it from the members it needs and gives it to the caller; an
 * exception on the way destroys the half-filled action, so none gets out.
 */
#include "usb_interface_node/CaptureActions.h"

#include "usb_interface_node/DeviceStateJson.h"

#include <stdexcept>

namespace Tervan::Graph {

namespace {

// Gives a null pointer for a missing member. "settings" is checked for that here, while the result
// for "deviceId" goes straight on to DeviceIdFromJson.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    return FindMemberValue(object, name);
}

} // namespace

TERVAN_DEFINE_TYPE_ID(StartCapture, "Tervan::Graph::StartCapture")
TERVAN_DEFINE_TYPE_ID(StopCapture, "Tervan::Graph::StopCapture")
TERVAN_DEFINE_TYPE_ID(SetTervanDeviceSettings, "Tervan::Graph::SetTervanDeviceSettings")

StartCapture::StartCapture() : Redux::Action(TypeId()) {}
StartCapture::StartCapture(UsbDeviceId id) : Redux::Action(TypeId()), deviceId(id) {}
StopCapture::StopCapture() : Redux::Action(TypeId()) {}
SetTervanDeviceSettings::SetTervanDeviceSettings() : Redux::Action(TypeId()) {}

StartCaptureJsonConverter::StartCaptureJsonConverter() : JsonConverter(StartCapture::TypeId()) {}

std::unique_ptr<ConvertableObject> StartCaptureJsonConverter::FromJson(const rapidjson::Value& value,
                                                                       const ConverterRegistry&) {
    auto action = std::make_unique<StartCapture>();
    action->deviceId = DeviceStateJson::DeviceIdFromJson(Member(value, "deviceId"));
    return action;
}

// The cast to a reference throws std::bad_cast for an object of another type, so a mismatch does
// not pass quietly as null. A default-constructed Document is JSON null.
rapidjson::Document StartCaptureJsonConverter::ToJson(const ConvertableObject& object, const ConverterRegistry&) {
    (void)dynamic_cast<const StartCapture&>(object);
    return rapidjson::Document();
}

StopCaptureJsonConverter::StopCaptureJsonConverter() : JsonConverter(StopCapture::TypeId()) {}

// The value is not looked at, so even one that is not an object gives an action.
std::unique_ptr<ConvertableObject> StopCaptureJsonConverter::FromJson(const rapidjson::Value&,
                                                                      const ConverterRegistry&) {
    return std::make_unique<StopCapture>();
}

rapidjson::Document StopCaptureJsonConverter::ToJson(const ConvertableObject& object, const ConverterRegistry&) {
    (void)dynamic_cast<const StopCapture&>(object);
    return rapidjson::Document();
}

SetTervanDeviceSettingsJsonConverter::SetTervanDeviceSettingsJsonConverter()
    : JsonConverter(SetTervanDeviceSettings::TypeId()) {}

std::unique_ptr<ConvertableObject> SetTervanDeviceSettingsJsonConverter::FromJson(const rapidjson::Value& value,
                                                                                  const ConverterRegistry&) {
    auto action = std::make_unique<SetTervanDeviceSettings>();
    const rapidjson::Value* settings = Member(value, "settings");
    // Must come before the dereference below. It refuses a missing member as well as null, an
    // array or a number.
    if (settings == nullptr || !settings->IsObject()) {
        throw std::runtime_error("json value is not an object");
    }
    // Settings are read before the id, so when both are bad the error about the settings is the
    // one reported.
    DeviceStateJson::SettingsFromJson(action->settings, *settings);
    action->deviceId = DeviceStateJson::DeviceIdFromJson(Member(value, "deviceId"));
    return action;
}

rapidjson::Document SetTervanDeviceSettingsJsonConverter::ToJson(const ConvertableObject& object,
                                                                 const ConverterRegistry&) {
    (void)dynamic_cast<const SetTervanDeviceSettings&>(object);
    return rapidjson::Document();
}

} // namespace Tervan::Graph
