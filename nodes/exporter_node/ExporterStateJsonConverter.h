#pragma once

#include "exporter_node/SignalType.h"
#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts an ExporterState of its kind: "requestsInQueue", "requestProgress" {"id", "percentComplete"} while set,
// for the analog kind the analog state members, the node state members, then "type".
template <SignalType Signal>
class ExporterStateJsonConverter : public JsonConverter {
public:
    ExporterStateJsonConverter();
    ~ExporterStateJsonConverter() override;

    // "type" missing or not a string throws "json value is not a string", another type id "unexpected type id";
    // "requestsInQueue" is required ("json value is not an uint64_t"). "requestProgress" absent or null reads as
    // unset, an empty object or array as {0, 0}; any other value must hold "id" ("json value is not an uint64_t") and
    // "percentComplete" ("json value is not a double"). The state bases fail as their readers report.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // std::bad_cast when `object` is not an ExporterState of this kind.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

extern template class ExporterStateJsonConverter<SignalType::Digital>;
extern template class ExporterStateJsonConverter<SignalType::Analog>;

} // namespace Tervan::Graph
