/*
 * Turns an analog trigger state into one JSON object and back. The settings sit under a member of
 * their own, while the readers and writers of the four state bases are given the root value and
 * work from there. The type id passed to the base constructor is also the one written to "/type"
 * and demanded on reading.
 */
#include "signal_views/AnalogTriggerStateJsonConverter.h"

#include "graph/records/trigger/AnalogTriggerSettingsDataJson.h"
#include "graph/state/ProgressStateJson.h"
#include "graph/state/StateJson.h"
#include "signal_views/AnalogTriggerState.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

#include <stdexcept>

namespace Tervan::Graph {

AnalogTriggerStateJsonConverter::AnalogTriggerStateJsonConverter() : JsonConverter(AnalogTriggerState::TypeId()) {}

AnalogTriggerStateJsonConverter::~AnalogTriggerStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> AnalogTriggerStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                             const ConverterRegistry& /*registry*/) {
    if (StringAtPointer(value, "/type") != AnalogTriggerState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    // The pointer can be null, so it is tested before IsObject and before the dereference below.
    const rapidjson::Value* settings = GetValueByPointer(value, "/analogTriggerSettings");
    if (settings == nullptr || !settings->IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    // Owned from the start: when one of the readers below throws, the partly filled state is
    // destroyed and the caller gets no half-read object.
    auto state = std::make_unique<AnalogTriggerState>();
    AnalogTriggerSettingsDataFromJson(state->mAnalogTriggerSettings, *settings);
    AnalogStateFromJson(*state, value);
    SynchronousStateFromJson(*state, value);
    NodeStateFromJson(*state, value);
    ProgressStateFromJson(*state, value);
    return state;
}

rapidjson::Document AnalogTriggerStateJsonConverter::ToJson(const ConvertableObject& object,
                                                            const ConverterRegistry& /*registry*/) {
    const auto& state = dynamic_cast<const AnalogTriggerState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // Values built with this allocator live in the document's memory pool, so the settings and
    // base writers must use this one and not an allocator of their own.
    auto& allocator = document.GetAllocator();
    document.AddMember("analogTriggerSettings",
                       AnalogTriggerSettingsDataToJson(state.mAnalogTriggerSettings, allocator), allocator);
    AnalogStateToJson(document, state, allocator);
    SynchronousStateToJson(document, state, allocator);
    NodeStateToJson(document, state, allocator);
    ProgressStateToJson(document, state, allocator);
    JsonSetStringByPointer(document, "/type", AnalogTriggerState::TypeId().GetName());
    return document;
}

} // namespace Tervan::Graph
