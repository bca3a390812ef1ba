#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts ExportResultData: "type", "description" (when present), "id", "status", "samplingConfiguration",
// "numberOfSamples" and "data", in this order. The status travels by name; the data is an object whose "type" is
// "DigitalExportData" or "AnalogExportData", holding the sample list as a JSON array of numbers. The reader neither
// needs nor checks the result's own "type". The registry is not used.
class ExportResultDataJsonConverter : public JsonConverter {
public:
    ExportResultDataJsonConverter();
    ~ExportResultDataJsonConverter() override;

    // Fails, in reading order, on a "description" that is present but not a string ("json value is not a string"),
    // an "id" that is not an unsigned 64-bit integer ("json value is not an uint64_t"), a "status" that is missing or
    // not one of the four names ("No such value"; "json value is not a string" when it is not a string), a
    // "samplingConfiguration" that does not hold a number "sampleRate" ("json value is not a double") and a time
    // "sampleZeroTime" (RapidjsonException "json schema invalid"), and a "numberOfSamples" that is not a signed 64-bit
    // integer ("json value is not an int64_t").
    //
    // "data" never fails the read: it is taken as digital data and, when that fails, as analog data; when both fail,
    // or it is missing, the result keeps its default data.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& object,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an ExportResultData; std::runtime_error "No such string" for a status or an
    // initial level outside its enumeration.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
