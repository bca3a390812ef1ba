#include "graph/actions/graph/RouteActionJsonConverter.h"

#include "graph/actions/graph/RouteAction.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/UniquePtrCast.h"

#include <stdexcept>
#include <utility>

namespace Tervan::Graph::GraphActions {

namespace {

// How many route readings are running on this thread, one inside another: a nested route is read through the
// registry, which calls back into a RouteActionJsonConverter on the same thread.
thread_local int tNestingDepth = 0;

// One level of route reading; refuses a level beyond the limit before anything of it is read.
class NestingLevel {
public:
    NestingLevel() {
        if (tNestingDepth >= RouteActionJsonConverter::kMaxNesting) {
            throw std::runtime_error("RouteAction nesting is too deep");
        }
        ++tNestingDepth;
    }
    ~NestingLevel() { --tNestingDepth; }

    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

} // namespace

RouteActionJsonConverter::RouteActionJsonConverter() : JsonConverter(RouteAction::TypeId()) {}

RouteActionJsonConverter::~RouteActionJsonConverter() = default;

std::unique_ptr<ConvertableObject> RouteActionJsonConverter::FromJson(const rapidjson::Value& value,
                                                                      const ConverterRegistry& registry) {
    const NestingLevel level;
    auto route = std::make_unique<RouteAction>();

    if (const rapidjson::Value* nodeId = FindMemberValue(value, "nodeId"); nodeId != nullptr) {
        Uint64FromJson(route->mNodeId, nodeId);
    }

    // A missing action reaches the registry as a null, which it refuses for having no "type".
    static const rapidjson::Value kNull;
    const rapidjson::Value* action = FindMemberValue(value, "action");
    std::unique_ptr<ConvertableObject> converted = registry.FromJson(action != nullptr ? *action : kNull);
    route->mAction = UniquePtrCast<Redux::Action>(std::move(converted));
    return route;
}

rapidjson::Document RouteActionJsonConverter::ToJson(const ConvertableObject& object,
                                                     const ConverterRegistry& registry) {
    const auto& route = dynamic_cast<const RouteAction&>(object);
    if (route.mAction == nullptr) {
        throw std::runtime_error("RouteAction has no action");
    }
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", rapidjson::Value(RouteAction::TypeId().GetName(), allocator), allocator);
    document.AddMember("nodeId", rapidjson::Value(route.mNodeId), allocator);
    const rapidjson::Document action = registry.ToJson(*route.mAction);
    document.AddMember("action", rapidjson::Value(static_cast<const rapidjson::Value&>(action), allocator), allocator);
    return document;
}

} // namespace Tervan::Graph::GraphActions
