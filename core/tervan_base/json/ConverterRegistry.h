#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/Converter.h"

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

namespace Tervan {

namespace Detail {
class ConverterRegistryInternals;
} // namespace Detail

// Converters by TypeId and by type-id text. Any thread may use it; converters run without the registry's lock, so
// a converter may convert contained objects through the registry it is handed. Every converter call receives this
// object, so the registry is neither copied nor moved.
class ConverterRegistry {
public:
    ConverterRegistry();
    ~ConverterRegistry();
    ConverterRegistry(const ConverterRegistry&) = delete;
    ConverterRegistry& operator=(const ConverterRegistry&) = delete;

    // Registers a JsonConverter, replacing the one registered under the same TypeId; its type-id text then names
    // this TypeId. A replaced converter lives on until the conversions already running on it have finished.
    void AddConverter(std::unique_ptr<Converter>&& converter);

    // AddConverter for each element in order; the first failure stops the loop, the failed element is destroyed and
    // the elements after it stay in the vector.
    void AddConverters(std::vector<std::unique_ptr<Converter>>&& converters);

    rapidjson::Document ToJson(const ConvertableObject& object) const;

    // Picks the converter by the text of the object's first "type" member.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value) const;
    std::unique_ptr<ConvertableObject> FromJson(const std::string& text) const;

private:
    std::unique_ptr<Detail::ConverterRegistryInternals> mInternals;
};

} // namespace Tervan
