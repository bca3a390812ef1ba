/*
 * Ties the device state's type id to its JSON form and leaves the writing to
 * DeviceStateJson::StateToJson, so the layout has one definition.
 */
#include "usb_interface_node/TervanDeviceStateJsonConverter.h"

#include "usb_interface_node/DeviceStateJson.h"
#include "usb_interface_node/TervanDeviceState.h"

namespace Tervan::Graph {

TervanDeviceStateJsonConverter::TervanDeviceStateJsonConverter() : JsonConverter(TervanDeviceState::TypeId()) {}

TervanDeviceStateJsonConverter::~TervanDeviceStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> TervanDeviceStateJsonConverter::FromJson(const rapidjson::Value& /*value*/,
                                                                            const ConverterRegistry& /*registry*/) {
    // Whatever the value holds, the result has no devices, no capture and the error NoError;
    // malformed input is not reported.
    return std::make_unique<TervanDeviceState>();
}

rapidjson::Document TervanDeviceStateJsonConverter::ToJson(const ConvertableObject& object,
                                                           const ConverterRegistry& /*registry*/) {
    return DeviceStateJson::StateToJson(dynamic_cast<const TervanDeviceState&>(object));
}

} // namespace Tervan::Graph
