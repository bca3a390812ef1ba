#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tervan {

// A client's list of graph actions for its session's graph, applied in list order. Its type id is
// "Tervan::Graph::GraphActionData".
class GraphActionData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id 0, no actions.
    GraphActionData();

    // The size of the message object itself, without its actions.
    size_t GetMemoryBytes() const override;

    // Checks that `value` is an object ("json value is not an object") whose "type" is a string ("json value is not a
    // string") naming this class ("GraphActionData FromValue: incorrect type"), then reads "id" ("json value is not an
    // uint64_t") and "actions": an array ("json value is not an array") of objects ("json value is not an object"),
    // each converted by `registry` (its own messages) into an action ("failed to parse device adapter action" for an
    // object of another kind). Every element is converted before the message is returned.
    static GraphActionData FromValue(const rapidjson::Value& value, const ConverterRegistry& registry);

    uint64_t mId = 0;
    std::vector<std::shared_ptr<const Redux::Action>> mActions;
};

} // namespace Tervan
