#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"

#include <rapidjson/document.h>

#include <memory>

namespace Tervan::Graph::GraphActions {

// Converts a RouteAction: {"type": "Tervan::Graph::GraphActions::RouteAction", "nodeId": n, "action": {...}}. The
// routed action is converted through the registry handed to each call, by its own type, so any registered action can
// be routed, another RouteAction included. Keeps no state between calls.
class RouteActionJsonConverter : public JsonConverter {
public:
    // The most RouteActions one message may hold inside one another, the outermost included. A client has no use for
    // deeper routes, and each level costs a nested conversion on the reading thread's stack.
    static constexpr int kMaxNesting = 8;

    RouteActionJsonConverter();
    ~RouteActionJsonConverter() override;

    // "type" is not read: the registry has chosen this converter by it. "nodeId" (the first member of that name) is
    // 0 when absent and must otherwise be an integer from 0 to 2^64 - 1 ("json value is not an uint64_t"). "action"
    // is converted through `registry`: absent or without a string "type" it throws "JSON is required to have a 'type'
    // member which contains the fully qualified C++ type of the object", of an unknown type "Could not find
    // appropriate Converter for provided JSON type", of a class that is not an action "UniquePtrCast failed". A route
    // nested deeper than kMaxNesting throws std::runtime_error "RouteAction nesting is too deep".
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override;

    // "type", "nodeId", then "action" as `registry` writes the routed action ("Could not find appropriate Converter
    // for provided JSON type" when it has no converter for its class). std::bad_cast when `object` is not a
    // RouteAction; std::runtime_error "RouteAction has no action" for a route without one.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override;
};

} // namespace Tervan::Graph::GraphActions
