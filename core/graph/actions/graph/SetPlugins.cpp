/*
 * Reads and writes SetPlugins, whose list of plain names in memory becomes an array of small
 * objects in JSON.
 */
#include "graph/actions/graph/SetPlugins.h"

#include "graph/state/StateJson.h"
#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(SetPlugins, "Tervan::Graph::GraphActions::SetPlugins")

SetPlugins::SetPlugins() : Redux::Action(TypeId()) {}

void SetPlugins::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
    // PluginsFromJson takes a reference, so a missing member is passed on as a null value and
    // refused as not being an array.
    PluginsFromJson(mPlugins, Detail::ValueAtPointerOrNull(object, "/plugins"));
}

rapidjson::Value SetPlugins::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    rapidjson::Value plugins(rapidjson::kArrayType);
    // Makes room once for the whole list, so the pushes below need not grow the array.
    plugins.Reserve(static_cast<rapidjson::SizeType>(mPlugins.size()), allocator);
    for (const std::string& plugin : mPlugins) {
        plugins.PushBack(PluginEntryToJson(plugin, allocator), allocator);
    }
    object.AddMember("plugins", plugins, allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
