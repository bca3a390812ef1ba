#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts ExportRequestData: "id", "interval", then "resampleRate" and "destinationPath" when present. No "type" is
// written, read or checked. The registry is not used.
class ExportRequestDataJsonConverter : public JsonConverter {
public:
    ExportRequestDataJsonConverter();
    ~ExportRequestDataJsonConverter() override;

    // "id" must be an unsigned 64-bit integer ("json value is not an uint64_t") and "interval" a time range
    // (RapidjsonException "json schema invalid", also when it is missing). "resampleRate" and "destinationPath" may
    // be missing; when present they must be a number ("json value is not a double") and a string ("json value is not
    // a string"), null included.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an ExportRequestData.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
