/*
 * Parses a client's action list, using the registry to turn each array element into an object and
 * keeping those that are Redux actions. The list keeps the array's order, and one bad element
 * throws away the whole message.
 */
#include "graph_server/GraphActionData.h"

#include "graph_server/detail/ServerMessageJson.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>
#include <utility>

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(GraphActionData, "Tervan::Graph::GraphActionData")

GraphActionData::GraphActionData() : Data(TypeId()) {}

size_t GraphActionData::GetMemoryBytes() const {
    return sizeof(GraphActionData);
}

GraphActionData GraphActionData::FromValue(const rapidjson::Value& value, const ConverterRegistry& registry) {
    Detail::CheckMessageHeader(value, TypeId(), "GraphActionData FromValue: incorrect type");
    GraphActionData message;
    message.mId = Detail::Uint64Member(value, "/id");
    const rapidjson::Value* actions = GetValueByPointer(value, "/actions");
    // The null test must come first, since a missing member has no kind to ask about.
    if (actions == nullptr || !actions->IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    message.mActions.reserve(actions->Size());
    for (const rapidjson::Value& element : actions->GetArray()) {
        if (!element.IsObject()) {
            throw std::runtime_error("json value is not an object");
        }
        std::unique_ptr<ConvertableObject> object = registry.FromJson(element);
        // The cast also gives null for a null object, so both cases end in the same error. Until
        // the cast is known to have worked, the unique_ptr still owns the object and frees it on
        // the throw.
        auto* action = dynamic_cast<Redux::Action*>(object.get());
        if (action == nullptr) {
            throw std::runtime_error("failed to parse device adapter action");
        }
        // Gives up ownership only now, so that the shared_ptr on the next line becomes the sole
        // owner and the object is not deleted twice.
        object.release();
        message.mActions.push_back(std::shared_ptr<const Redux::Action>(action));
    }
    return message;
}

} // namespace Tervan
