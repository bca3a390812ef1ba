/*
 * Converts a plain NodeState record to and from JSON. Both directions handle only the "type"
 * member themselves and leave the rest to NodeStateFromJson and NodeStateToJson, which the graph
 * converter uses too. The registry goes unused, since such a record nests no other converter's
 * document.
 */
#include "graph/state/NodeStateJsonConverter.h"

#include "graph/state/NodeState.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>
#include <string>

namespace Tervan::Graph {

NodeStateJsonConverter::NodeStateJsonConverter() : JsonConverter(NodeState::TypeId()) {}

NodeStateJsonConverter::~NodeStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> NodeStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                    const ConverterRegistry& /*registry*/) {
    if (StringAtPointer(value, "/type") != NodeState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    auto state = std::make_unique<NodeState>();
    // Fills the record in place; if a member is refused, the exception destroys the record and the
    // caller gets nothing.
    NodeStateFromJson(*state, value);
    return state;
}

rapidjson::Document NodeStateJsonConverter::ToJson(const ConvertableObject& object,
                                                   const ConverterRegistry& /*registry*/) {
    const auto& state = dynamic_cast<const NodeState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", CopyStringToJsonValue(NodeState::TypeId().GetName(), allocator), allocator);
    // Appends to the object that already holds "type", so "type" stays the first member.
    NodeStateToJson(document, state, allocator);
    return document;
}

} // namespace Tervan::Graph
