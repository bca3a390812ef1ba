/*
 * Reads and writes DisconnectApi as a JSON object of type and id; the type is checked first, so
 * another action's object is refused before its id is looked at.
 */
#include "graph/actions/graph/DisconnectApi.h"

#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(DisconnectApi, "Tervan::Graph::GraphActions::DisconnectApi")

DisconnectApi::DisconnectApi() : Redux::Action(TypeId()) {}

void DisconnectApi::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
    // A missing id arrives as a null pointer and is refused like a wrong kind.
    Uint64FromJson(mId, GetValueByPointer(object, "/id"));
}

rapidjson::Value DisconnectApi::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    object.AddMember("id", rapidjson::Value(mId), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
