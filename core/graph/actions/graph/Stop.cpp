/*
 * Reads and writes Stop as an object that holds its type alone; reading stores nothing and serves
 * only to refuse a type that does not match.
 */
#include "graph/actions/graph/Stop.h"

#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(Stop, "Tervan::Graph::GraphActions::Stop")

Stop::Stop() : Redux::Action(TypeId()) {}

void Stop::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
}

rapidjson::Value Stop::ToValue(JsonAllocator& allocator) const {
    return Detail::ObjectWithTypeMember(TypeId(), allocator);
}

} // namespace Tervan::Graph::GraphActions
