#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph {

// Converts a whole graph's state:
//     {"graph": {"nodes": {...}, "pipes": {...}, "apiConnections": {...}}, "type": "Tervan::Graph::GraphState",
//      "plugins": [{"type": ...}, ...], then the graph's own node state members}
// The maps are objects whose member names are the ids in decimal; each node's state is converted through the
// registry by its own type id, so one document nests the documents of many converters.
class GraphStateJsonConverter : public JsonConverter {
public:
    GraphStateJsonConverter();
    ~GraphStateJsonConverter() override;

    // A node state the registry cannot read fails the whole read: "failure to parse node state" when it gives no
    // object, "failure to cast nodestate" when the object is not a NodeState, or the registry's own error. Ids that
    // are not decimal numbers throw std::invalid_argument or std::out_of_range "stoull".
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // A node whose state the registry cannot convert (a std::runtime_error, such as a type id without a converter)
    // is left out of "nodes"; the rest of the document is still written. std::bad_cast when `object` is not a
    // GraphState.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph
