/*
 * Writes trigger settings as a JSON object and reads them back into an existing record. Both
 * directions use the same member names, so a renamed member has to change in both functions.
 */
#include "graph/records/trigger/AnalogTriggerSettingsDataJson.h"

#include "graph/state/StateJson.h"
#include "graph/records/detail/RecordMemberJson.h"

#include <stdexcept>

namespace Tervan::Graph {

// The result may use memory from the allocator, which must therefore outlive it.
rapidjson::Value AnalogTriggerSettingsDataToJson(const AnalogTriggerSettingsData& settings, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("id", rapidjson::Value(settings.mId), allocator);
    // Written for the reader's benefit; AnalogTriggerSettingsDataFromJson never looks at it.
    object.AddMember("type", Detail::TypeNameToJson(settings, allocator), allocator);
    object.AddMember("enabled", rapidjson::Value(settings.mEnabled), allocator);
    object.AddMember("triggerType", EnumToJson(settings.mTriggerType), allocator);
    object.AddMember("autoMode", rapidjson::Value(settings.mAutoMode), allocator);
    object.AddMember("threshold", rapidjson::Value(static_cast<int>(settings.mThreshold)), allocator);
    object.AddMember("holdoffSeconds", rapidjson::Value().SetDouble(settings.mHoldoffSeconds), allocator);
    object.AddMember("timeoutSeconds", rapidjson::Value().SetDouble(settings.mTimeoutSeconds), allocator);
    return object;
}

// Assigns straight into settings, in this order. A throw for an absent "triggerType" comes after
// "id" and "enabled" were handled and before the later members are touched, so a failed read can
// leave a mixture of old and new values.
void AnalogTriggerSettingsDataFromJson(AnalogTriggerSettingsData& settings, const rapidjson::Value& value) {
    Uint64FromJson(settings.mId, GetValueByPointer(value, "/id"));
    BoolFromJson(settings.mEnabled, GetValueByPointer(value, "/enabled"));
    const rapidjson::Value* triggerType = GetValueByPointer(value, "/triggerType");
    if (triggerType == nullptr) {
        // As in the digital settings, an absent name names no enumerator.
        throw std::runtime_error("No such value");
    }
    EnumFromJson(settings.mTriggerType, triggerType);
    BoolFromJson(settings.mAutoMode, GetValueByPointer(value, "/autoMode"));
    Int16FromJson(settings.mThreshold, GetValueByPointer(value, "/threshold"));
    DoubleFromJson(settings.mHoldoffSeconds, GetValueByPointer(value, "/holdoffSeconds"));
    DoubleFromJson(settings.mTimeoutSeconds, GetValueByPointer(value, "/timeoutSeconds"));
}

} // namespace Tervan::Graph
