/*
 * Reads and writes RemoveNode as a JSON object of type and id, with the type checked before the id
 * is read.
 */
#include "graph/actions/graph/RemoveNode.h"

#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(RemoveNode, "Tervan::Graph::GraphActions::RemoveNode")

RemoveNode::RemoveNode() : Redux::Action(TypeId()) {}

void RemoveNode::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
    Uint64FromJson(mId, GetValueByPointer(object, "/id"));
}

rapidjson::Value RemoveNode::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    // The id is written as a 64-bit unsigned number, so 2^64 - 1 survives the round trip.
    object.AddMember("id", rapidjson::Value(mId), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
