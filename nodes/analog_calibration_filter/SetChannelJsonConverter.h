#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::AnalogCalibrationFilterActions {

// Converts SetChannel: {"type", "channel"}. The "type" member is neither checked nor needed when reading: the registry
// has chosen this converter by it. The registry argument is not used.
class SetChannelJsonConverter : public JsonConverter {
public:
    SetChannelJsonConverter();
    ~SetChannelJsonConverter() override;

    // "channel" missing gives channel 0; present, it must be a signed 64-bit integer ("json value is not an int64_t").
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a SetChannel.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::AnalogCalibrationFilterActions
