/*
 * Reads and writes Start as an object that holds its type alone; reading stores nothing and serves
 * only to refuse a type that does not match.
 */
#include "graph/actions/graph/Start.h"

#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(Start, "Tervan::Graph::GraphActions::Start")

Start::Start() : Redux::Action(TypeId()) {}

void Start::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
}

rapidjson::Value Start::ToValue(JsonAllocator& allocator) const {
    return Detail::ObjectWithTypeMember(TypeId(), allocator);
}

} // namespace Tervan::Graph::GraphActions
