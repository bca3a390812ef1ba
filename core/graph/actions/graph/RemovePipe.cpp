/*
 * Reads and writes RemovePipe as a JSON object of type and id, with the type checked before the id
 * is read.
 */
#include "graph/actions/graph/RemovePipe.h"

#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(RemovePipe, "Tervan::Graph::GraphActions::RemovePipe")

RemovePipe::RemovePipe() : Redux::Action(TypeId()) {}

void RemovePipe::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
    // mId is the pipe's own id, not that of a node at its ends.
    Uint64FromJson(mId, GetValueByPointer(object, "/id"));
}

rapidjson::Value RemovePipe::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    object.AddMember("id", rapidjson::Value(mId), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
