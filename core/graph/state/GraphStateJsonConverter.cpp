/*
 * Turns a graph's state into one JSON document and back. Reading checks the type name, then fills
 * a new GraphState section by section; an exception from a section drops the partly filled record,
 * so the caller gets a whole graph or none. Writing builds the values with the result document's
 * allocator. Child nodes pass through the registry in both directions, while pipes, connections,
 * plugins and the graph's own node members use the shared helpers from StateJson.h.
 */
#include "graph/state/GraphStateJsonConverter.h"

#include "graph/state/GraphState.h"
#include "graph/state/NodeState.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/Utilities.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph {

namespace {

// An id as a member name: unsigned decimal without sign or leading zeros.
rapidjson::Value IdToName(uint64_t id, JsonAllocator& allocator) {
    char digits[24];
    // The largest id, 18446744073709551615, has 20 digits, so the buffer is large enough for each
    // id and the error code needs no check. std::to_chars writes no terminator, which is why the
    // length is taken from the end pointer.
    const auto result = std::to_chars(digits, digits + sizeof(digits), id);
    // Passing the allocator makes rapidjson copy the digits; without it the value would refer to
    // the local array after the return.
    return rapidjson::Value(digits, static_cast<rapidjson::SizeType>(result.ptr - digits), allocator);
}

// A member name as an id, converted as std::stoull does (white space and a sign accepted, trailing text ignored).
uint64_t IdFromName(const rapidjson::Value& name) {
    uint64_t id = 0;
    Utilities::StringToUint64(id, std::string(name.GetString(), name.GetStringLength()));
    return id;
}

// The object at `pointer`; one that is missing or of another kind cannot be read.
const rapidjson::Value& ObjectAt(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* value = GetValueByPointer(root, pointer);
    if (value == nullptr || !value->IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    return *value;
}

// Counterpart of ObjectAt for arrays, with std::runtime_error as the failure. The reference points
// into `root`, so it is usable only as long as that document lives and is not changed.
const rapidjson::Value& ArrayAt(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* value = GetValueByPointer(root, pointer);
    if (value == nullptr || !value->IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    return *value;
}

std::shared_ptr<const NodeState> NodeStateFromRegistry(const rapidjson::Value& value,
                                                       const ConverterRegistry& registry) {
    std::unique_ptr<ConvertableObject> object = registry.FromJson(value);
    if (object == nullptr) {
        throw std::runtime_error("failure to parse node state");
    }
    // The cast has to be dynamic: NodeState inherits Redux::State virtually, and C++ allows no
    // static_cast down from a virtual base. `object` still owns the record here, so the throw
    // below frees it.
    const auto* state = dynamic_cast<const NodeState*>(object.get());
    if (state == nullptr) {
        throw std::runtime_error("failure to cast nodestate");
    }
    // Shares ownership of the whole record, which is freed as its own class.
    return std::shared_ptr<const NodeState>(std::shared_ptr<ConvertableObject>(std::move(object)), state);
}

} // namespace

GraphStateJsonConverter::GraphStateJsonConverter() : JsonConverter(GraphState::TypeId()) {}

GraphStateJsonConverter::~GraphStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> GraphStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                     const ConverterRegistry& registry) {
    if (StringAtPointer(value, "/type") != GraphState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    // The sections below write into this local record, which is destroyed if one of them throws.
    auto state = std::make_unique<GraphState>();

    for (const auto& member : ObjectAt(value, "/graph/nodes").GetObject()) {
        const uint64_t id = IdFromName(member.name);
        // Different names can give the same id, such as "7" and "07"; the later member then
        // replaces the earlier one.
        state->mNodes.insert_or_assign(id, NodeStateFromRegistry(member.value, registry));
    }
    for (const auto& member : ObjectAt(value, "/graph/pipes").GetObject()) {
        const uint64_t id = IdFromName(member.name);
        // A new description for each member, so no field carries over from the previous pipe.
        PipeDescription pipe;
        PipeDescriptionFromJson(pipe, member.value);
        state->mPipes.insert_or_assign(id, std::move(pipe));
    }
    for (const auto& member : ObjectAt(value, "/graph/apiConnections").GetObject()) {
        const uint64_t id = IdFromName(member.name);
        ApiConnection connection;
        ApiConnectionFromJson(connection, member.value);
        state->mApiConnections.insert_or_assign(id, connection);
    }
    PluginsFromJson(state->mPlugins, ArrayAt(value, "/plugins"));
    // The graph's own node members lie at the top level beside "graph" and "plugins", so the whole
    // value is passed rather than a part of it.
    NodeStateFromJson(*state, value);
    return state;
}

rapidjson::Document GraphStateJsonConverter::ToJson(const ConvertableObject& object,
                                                    const ConverterRegistry& registry) {
    const auto& state = dynamic_cast<const GraphState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();

    rapidjson::Value nodes(rapidjson::kObjectType);
    for (const auto& [id, node] : state.mNodes) {
        // An empty pointer has no state to convert; the id is left out of "nodes" and is therefore
        // also missing after reading the document back.
        if (node == nullptr) {
            continue;
        }
        rapidjson::Document nodeDocument;
        try {
            nodeDocument = registry.ToJson(*node);
        } catch (const std::runtime_error&) {
            // One node the registry cannot convert must not hide the rest of the graph from the client.
            continue;
        }
        // nodeDocument owns its memory and ends with this iteration, so its content is deep-copied
        // into the result's allocator. Moving the value instead would leave "nodes" pointing at
        // freed memory.
        nodes.AddMember(IdToName(id, allocator),
                        rapidjson::Value(static_cast<const rapidjson::Value&>(nodeDocument), allocator), allocator);
    }

    rapidjson::Value pipes(rapidjson::kObjectType);
    // std::map iterates by number, so members appear in numeric order: ids 2 and 10 are written as
    // "2", "10", not in text order.
    for (const auto& [id, pipe] : state.mPipes) {
        pipes.AddMember(IdToName(id, allocator), PipeDescriptionToJson(pipe, allocator), allocator);
    }

    rapidjson::Value connections(rapidjson::kObjectType);
    for (const auto& [id, connection] : state.mApiConnections) {
        connections.AddMember(IdToName(id, allocator), ApiConnectionToJson(connection, allocator), allocator);
    }

    rapidjson::Value graph(rapidjson::kObjectType);
    // AddMember moves its value, so `nodes`, `pipes` and `connections` are null values after these
    // calls and must not be used again.
    graph.AddMember("nodes", nodes, allocator);
    graph.AddMember("pipes", pipes, allocator);
    graph.AddMember("apiConnections", connections, allocator);

    rapidjson::Value plugins(rapidjson::kArrayType);
    plugins.Reserve(static_cast<rapidjson::SizeType>(state.mPlugins.size()), allocator);
    for (const std::string& plugin : state.mPlugins) {
        plugins.PushBack(PluginEntryToJson(plugin, allocator), allocator);
    }

    document.AddMember("graph", graph, allocator);
    document.AddMember("type", CopyStringToJsonValue(GraphState::TypeId().GetName(), allocator), allocator);
    document.AddMember("plugins", plugins, allocator);
    // Adds the node members to the finished top level. Its names differ from the three above, so
    // they are appended and nothing is replaced.
    NodeStateToJson(document, state, allocator);
    return document;
}

} // namespace Tervan::Graph
