#include "signal_views/DigitalTriggerStateJsonConverter.h"

#include "graph/state/DigitalStateJson.h"
#include "graph/records/trigger/DigitalTriggerSettingsDataJson.h"
#include "graph/state/ProgressStateJson.h"
#include "graph/state/StateJson.h"
#include "signal_views/DigitalTriggerState.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

#include <stdexcept>

namespace Tervan::Graph {

DigitalTriggerStateJsonConverter::DigitalTriggerStateJsonConverter() : JsonConverter(DigitalTriggerState::TypeId()) {}

DigitalTriggerStateJsonConverter::~DigitalTriggerStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> DigitalTriggerStateJsonConverter::FromJson(const rapidjson::Value& value,
                                                                              const ConverterRegistry& /*registry*/) {
    if (StringAtPointer(value, "/type") != DigitalTriggerState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    auto state = std::make_unique<DigitalTriggerState>();
    const rapidjson::Value* settings = GetValueByPointer(value, "/digitalTriggerSettings");
    if (settings == nullptr || !settings->IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    DigitalTriggerSettingsDataFromJson(state->mSettings, *settings);
    DigitalStateFromJson(*state, value);
    SynchronousStateFromJson(*state, value);
    NodeStateFromJson(*state, value);
    ProgressStateFromJson(*state, value);
    return state;
}

rapidjson::Document DigitalTriggerStateJsonConverter::ToJson(const ConvertableObject& object,
                                                             const ConverterRegistry& /*registry*/) {
    const auto& state = dynamic_cast<const DigitalTriggerState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("digitalTriggerSettings", DigitalTriggerSettingsDataToJson(state.mSettings, allocator),
                       allocator);
    DigitalStateToJson(document, state, allocator);
    SynchronousStateToJson(document, state, allocator);
    NodeStateToJson(document, state, allocator);
    ProgressStateToJson(document, state, allocator);
    JsonSetStringByPointer(document, "/type", DigitalTriggerState::TypeId().GetName());
    return document;
}

} // namespace Tervan::Graph
