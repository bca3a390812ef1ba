/*
 * Converts a DisaggregatorState to and from JSON, leaving the node part and the progress part to
 * one shared helper each per direction. Both directions agree on the string at "/type", which
 * ToJson writes and FromJson demands.
 */
#include "disaggregator_node/DisaggregatorStateJsonConverter.h"

#include "disaggregator_node/DisaggregatorState.h"
#include "graph/state/ProgressStateJson.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>

namespace Tervan::Graph {

DisaggregatorStateJsonConverter::DisaggregatorStateJsonConverter() : JsonConverter(DisaggregatorState::TypeId()) {}

DisaggregatorStateJsonConverter::~DisaggregatorStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> DisaggregatorStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                             const ConverterRegistry& /*registry*/) {
    // Checked before a state is built, so JSON of another record type throws and no half-filled
    // state comes out.
    if (StringAtPointer(value, "/type") != DisaggregatorState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    auto state = std::make_unique<DisaggregatorState>();
    NodeStateFromJson(*state, value);
    ProgressStateFromJson(*state, value);
    return state;
}

rapidjson::Document DisaggregatorStateJsonConverter::ToJson(const ConvertableObject& object,
                                                            const ConverterRegistry& /*registry*/) {
    // A reference cast, so an object of another type throws std::bad_cast before a document
    // exists.
    const auto& state = dynamic_cast<const DisaggregatorState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // The document's own allocator, so the values the helpers add live as long as the returned
    // document.
    auto& allocator = document.GetAllocator();
    NodeStateToJson(document, state, allocator);
    ProgressStateToJson(document, state, allocator);
    JsonSetStringByPointer(document, "/type", DisaggregatorState::TypeId().GetName());
    return document;
}

} // namespace Tervan::Graph
