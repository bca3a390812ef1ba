#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::NodeActions {

// The JSON form of SetSerializationStatus: {"serializationStatus": {"mode", "percentComplete"}}. The registry has
// already chosen it by "type", so it neither reads nor writes "type". A missing "serializationStatus", or one that is
// not an object, throws RapidjsonException "json schema invalid".
class SetSerializationStatusJsonConverter : public JsonConverter {
public:
    SetSerializationStatusJsonConverter();

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;
    // Throws std::bad_cast when `object` is not a SetSerializationStatus.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::NodeActions
