/*
 * Turns the request to add a pipe into JSON and back, leaving the nested endpoints to the shared
 * pipe description helpers.
 */
#include "graph/actions/graph/AddPipe.h"

#include "graph/state/StateJson.h"
#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(AddPipe, "Tervan::Graph::GraphActions::AddPipe")

AddPipe::AddPipe() : Redux::Action(TypeId()) {}

void AddPipe::FromValue(const rapidjson::Value& object) {
    // Runs first, so JSON of another action throws before any member is changed.
    Detail::CheckTypeMember(object, TypeId());
    Uint64FromJson(mId, GetValueByPointer(object, "/id"));
    PipeDescriptionFromJson(mPipe, Detail::ValueAtPointerOrNull(object, "/pipe"));
}

rapidjson::Value AddPipe::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    object.AddMember("id", rapidjson::Value(mId), allocator);
    // The nested object is built with the same allocator because AddMember moves it in without
    // copying.
    object.AddMember("pipe", PipeDescriptionToJson(mPipe, allocator), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
