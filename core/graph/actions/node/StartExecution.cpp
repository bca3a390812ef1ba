/*
 * Defines the action's type id and the pair of functions that turn it into JSON and back, where
 * the type name is all there is to carry.
 */
#include "graph/actions/node/StartExecution.h"

namespace Tervan::Graph::NodeActions {

TERVAN_DEFINE_TYPE_ID(StartExecution, "Tervan::Graph::NodeActions::StartExecution")

StartExecution::StartExecution() : Redux::Action(TypeId()) {}

void StartExecution::FromValue(const rapidjson::Value& /*object*/) {}

rapidjson::Value StartExecution::ToValue(JsonAllocator& allocator) const {
    const std::string& typeName = GetTypeId().GetName();
    rapidjson::Value object(rapidjson::kObjectType);
    // The allocator argument makes the value copy the name's characters.
    object.AddMember("type",
                     rapidjson::Value(typeName.data(), static_cast<rapidjson::SizeType>(typeName.size()), allocator),
                     allocator);
    return object;
}

} // namespace Tervan::Graph::NodeActions
