#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts CancelCompletedData: "id", "status" (by name: "Success", "Error", "Undefined") and, when present,
// "description". No "type" is written, read or checked. The registry is not used.
class CancelCompletedDataJsonConverter : public JsonConverter {
public:
    CancelCompletedDataJsonConverter();
    ~CancelCompletedDataJsonConverter() override;

    // A missing "id" reads as 0; one that is present must be an unsigned 64-bit integer ("json value is not an
    // uint64_t"). "status" is required: missing or an unknown name gives "No such value", a value that is not a string
    // "json value is not a string". A "description" that is present must be a string, null included ("json value is
    // not a string").
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not a CancelCompletedData; std::runtime_error "No such string" for a status
    // outside the enumeration.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
