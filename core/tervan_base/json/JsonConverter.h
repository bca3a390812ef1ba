#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/Converter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan {

class ConverterRegistry;

// Converts objects of one class from and to their JSON object. Conversions may run on several threads at once.
class JsonConverter : public Converter {
public:
    explicit JsonConverter(TypeId typeId);
    ~JsonConverter() override;

    // A new object of the converter's class read from the whole JSON object, its "type" member included. Contained
    // convertible objects are converted through `registry`, the registry that made this call.
    virtual std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                        const ConverterRegistry& registry) = 0;

    // The JSON object of `object`, which must be of the converter's class.
    virtual rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) = 0;
};

} // namespace Tervan
