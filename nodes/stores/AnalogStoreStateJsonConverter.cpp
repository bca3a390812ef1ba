/*
 * Turns an analog store's state into JSON and back by handing one shared object to a helper per
 * state base. The type id frames both directions: writing adds it, and reading refuses a value
 * with another one before a state is created.
 */
#include "stores/AnalogStoreStateJsonConverter.h"

#include "graph/state/StateJson.h"
#include "stores/AnalogStoreState.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>

namespace Tervan::Graph {

AnalogStoreStateJsonConverter::AnalogStoreStateJsonConverter() : JsonConverter(AnalogStoreState::TypeId()) {}

AnalogStoreStateJsonConverter::~AnalogStoreStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> AnalogStoreStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                           const ConverterRegistry& /*registry*/) {
    if (StringAtPointer(value, "/type") != AnalogStoreState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    auto state = std::make_unique<AnalogStoreState>();
    // If one of these readers throws, the unique_ptr destroys the half-filled state, so the caller
    // gets either a finished record or the exception.
    AnalogStateFromJson(*state, value);
    SynchronousStateFromJson(*state, value);
    StoreStateFromJson(*state, value);
    NodeStateFromJson(*state, value);
    return state;
}

rapidjson::Document AnalogStoreStateJsonConverter::ToJson(const ConvertableObject& object,
                                                          const ConverterRegistry& /*registry*/) {
    const auto& state = dynamic_cast<const AnalogStoreState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // Memory from this allocator belongs to the document and leaves with it on return.
    auto& allocator = document.GetAllocator();
    AnalogStateToJson(document, state, allocator);
    SynchronousStateToJson(document, state, allocator);
    StoreStateToJson(document, state, allocator);
    NodeStateToJson(document, state, allocator);
    // The same name that FromJson compares against, so a document written here passes that check.
    JsonSetStringByPointer(document, "/type", AnalogStoreState::TypeId().GetName());
    return document;
}

} // namespace Tervan::Graph
