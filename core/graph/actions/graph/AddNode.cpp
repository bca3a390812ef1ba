/*
 * Turns the request to add a child into JSON and back. Both directions use the same member names,
 * so FromValue can read what ToValue wrote.
 */
#include "graph/actions/graph/AddNode.h"

#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(AddNode, "Tervan::Graph::GraphActions::AddNode")

AddNode::AddNode() : Redux::Action(TypeId()) {}

void AddNode::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
    // Members are assigned one by one: if the name turns out not to be a string, the id has
    // already been replaced.
    Uint64FromJson(mId, GetValueByPointer(object, "/id"));
    StringFromJson(mName, GetValueByPointer(object, "/name"));
    StringFromJson(mNodeType, GetValueByPointer(object, "/nodeType"));
}

rapidjson::Value AddNode::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    object.AddMember("id", rapidjson::Value(mId), allocator);
    // Giving the allocator makes rapidjson copy the text, so the result can outlive this action.
    object.AddMember("name", rapidjson::Value(mName, allocator), allocator);
    object.AddMember("nodeType", rapidjson::Value(mNodeType, allocator), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
