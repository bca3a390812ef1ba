#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::NodeActions {

// The JSON form of StartDeserialization: {"path": string} plus "readInterval": {"begin", "end"} when the action has
// an interval; neither read nor written with "type". "path" is required ("json value is not a string"). A missing or
// null "readInterval" gives no interval, an empty object or empty array the interval {0, 0}; anything else is read as
// an interval object (a non-object throws "json schema invalid", a missing or non-integer bound "json value is not an
// int64_t").
class StartDeserializationActionJsonConverter : public JsonConverter {
public:
    StartDeserializationActionJsonConverter();

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;
    // Throws std::bad_cast when `object` is not a StartDeserialization.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::NodeActions
