/*
 * Converts a digital store's state to and from JSON, with one helper per state base working on the
 * same object. Both directions cover the synchronous, store and node parts, so a part added to one
 * must be added to the other, or it is lost on a round trip.
 */
#include "stores/DigitalStoreStateJsonConverter.h"

#include "graph/state/StateJson.h"
#include "stores/DigitalStoreState.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>

namespace Tervan::Graph {

DigitalStoreStateJsonConverter::DigitalStoreStateJsonConverter() : JsonConverter(DigitalStoreState::TypeId()) {}

DigitalStoreStateJsonConverter::~DigitalStoreStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> DigitalStoreStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                            const ConverterRegistry& /*registry*/) {
    // Tested first, so a value of another type is refused before its members are looked at.
    if (StringAtPointer(value, "/type") != DigitalStoreState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    auto state = std::make_unique<DigitalStoreState>();
    SynchronousStateFromJson(*state, value);
    StoreStateFromJson(*state, value);
    // The node part goes in last; an exception from this or an earlier reader discards the partly
    // filled state.
    NodeStateFromJson(*state, value);
    return state;
}

rapidjson::Document DigitalStoreStateJsonConverter::ToJson(const ConvertableObject& object,
                                                           const ConverterRegistry& /*registry*/) {
    // A cast to a reference, so a wrong object throws here, before the document is created.
    const auto& state = dynamic_cast<const DigitalStoreState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    SynchronousStateToJson(document, state, allocator);
    StoreStateToJson(document, state, allocator);
    NodeStateToJson(document, state, allocator);
    JsonSetStringByPointer(document, "/type", DigitalStoreState::TypeId().GetName());
    return document;
}

} // namespace Tervan::Graph
