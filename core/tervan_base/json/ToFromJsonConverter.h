#pragma once

#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan {

// Converter of a class T that reads and writes itself. T derives from ConvertableObject, has a static T::TypeId, a
// default constructor, `void FromValue(const rapidjson::Value&)` (which checks the "type" member itself) and
// `rapidjson::Value ToValue(allocator) const` returning its complete JSON object. The registry is not used, so T
// cannot contain objects that need it.
template <typename T>
class ToFromJsonConverter : public JsonConverter {
public:
    ToFromJsonConverter() : JsonConverter(T::TypeId()) {}

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& /*registry*/) override {
        auto object = std::make_unique<T>();
        object->FromValue(value);
        return object;
    }

    // Throws std::bad_cast when `object` is not a T.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& /*registry*/) override {
        const T& typed = dynamic_cast<const T&>(object);
        rapidjson::Document document;
        rapidjson::Value value = typed.ToValue(document.GetAllocator());
        // The value already lives in the document's allocator: moving it in avoids a second deep copy.
        static_cast<rapidjson::Value&>(document) = value;
        return document;
    }
};

} // namespace Tervan
