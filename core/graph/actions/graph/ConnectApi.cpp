/*
 * Turns the request to connect two children's interfaces into JSON and back, with the connection
 * itself handled by the shared state helpers.
 */
#include "graph/actions/graph/ConnectApi.h"

#include "graph/state/StateJson.h"
#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(ConnectApi, "Tervan::Graph::GraphActions::ConnectApi")

ConnectApi::ConnectApi() : Redux::Action(TypeId()) {}

void ConnectApi::FromValue(const rapidjson::Value& object) {
    // Must precede the reads below: a mismatched type then leaves the id and connection untouched.
    Detail::CheckTypeMember(object, TypeId());
    Uint64FromJson(mId, GetValueByPointer(object, "/id"));
    ApiConnectionFromJson(mConnection, Detail::ValueAtPointerOrNull(object, "/connection"));
}

rapidjson::Value ConnectApi::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    object.AddMember("id", rapidjson::Value(mId), allocator);
    // AddMember takes over the nested value, so both must draw their memory from the same
    // allocator.
    object.AddMember("connection", ApiConnectionToJson(mConnection, allocator), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
