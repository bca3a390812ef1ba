/*
 * Writes and reads the digital trigger settings, with the trigger object handled by two functions
 * in Detail that the converter calls too. On writing, the variant's alternative selects the edge
 * or pulse writer; on reading, the "triggerType" name selects the matching reader. Each reader
 * fills a local alternative that is assigned to the record only after it returns, so a throw
 * leaves the earlier trigger in place. Both alternatives share one pair of helpers for their
 * bit-state maps.
 */
#include "graph/records/trigger/DigitalTriggerSettingsDataJson.h"

#include "graph/state/StateJson.h"
#include "graph/records/trigger/detail/DigitalTriggerJson.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/Utilities.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace Tervan::Graph {

namespace {

using Settings = DigitalTriggerSettingsData;

rapidjson::Value BitStatesToJson(const Settings::BitStateMap& bitStates, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    // std::map iterates by numeric key, so channel 2 is written before channel 10, although "10"
    // sorts before "2" as text.
    for (const auto& [channel, state] : bitStates) {
        // The name is taken first, so a state that is not an enumerator throws before anything is added.
        rapidjson::Value value = EnumToJson(state);
        // The name is copied into the allocator because the string from std::to_string is
        // destroyed at the end of this statement.
        object.AddMember(CopyStringToJsonValue(std::to_string(channel), allocator), value, allocator);
    }
    return object;
}

void BitStatesFromJson(Settings::BitStateMap& out, const rapidjson::Value& value) {
    for (const auto& member : Detail::RequireObject(value).GetObject()) {
        uint32_t channel = 0;
        // The explicit length keeps the whole name even if it contains a null character.
        Utilities::StringToUint32(channel, std::string(member.name.GetString(), member.name.GetStringLength()));
        Settings::BitState state = Settings::BitState_impl::Low;
        EnumFromJson(state, &member.value);
        // insert_or_assign lets the later of two members for one channel win; emplace would keep
        // the first. "3" and " 3" name the same channel.
        out.insert_or_assign(channel, state);
    }
}

rapidjson::Value EdgeToJson(const Settings::Edge& edge, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("triggerType", EnumToJson(Settings::TriggerType::Edge), allocator);
    object.AddMember("edgeChannel", rapidjson::Value(edge.mEdgeChannel), allocator);
    object.AddMember("edgeType", EnumToJson(edge.mEdgeType), allocator);
    object.AddMember("bitStatesRequiredDuringEdge", BitStatesToJson(edge.mBitStatesRequiredDuringEdge, allocator),
                     allocator);
    return object;
}

rapidjson::Value PulseToJson(const Settings::Pulse& pulse, JsonAllocator& allocator) {
    rapidjson::Value range(rapidjson::kObjectType);
    range.AddMember("begin", rapidjson::Value().SetDouble(pulse.mDurationRange.mBegin), allocator);
    range.AddMember("end", rapidjson::Value().SetDouble(pulse.mDurationRange.mEnd), allocator);

    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("triggerType", EnumToJson(Settings::TriggerType::Pulse), allocator);
    object.AddMember("pulseChannel", rapidjson::Value(pulse.mPulseChannel), allocator);
    object.AddMember("pulseType", EnumToJson(pulse.mPulseType), allocator);
    // AddMember moves `range` into the object and leaves it null, so both ends must be set before
    // this line.
    object.AddMember("durationRange", range, allocator);
    object.AddMember("bitStatesRequiredDuringPulse", BitStatesToJson(pulse.mBitStatesRequiredDuringPulse, allocator),
                     allocator);
    return object;
}

Settings::Edge EdgeFromJson(const rapidjson::Value& trigger) {
    Settings::Edge edge;
    // An absent member arrives as a null pointer, which Uint32FromJson refuses with the same
    // message as a wrong kind.
    Uint32FromJson(edge.mEdgeChannel, FindMemberValue(trigger, "edgeChannel"));
    edge.mEdgeType = Detail::EnumMember<Settings::EdgeType>(trigger, "edgeType");
    if (const rapidjson::Value* bitStates = FindMemberValue(trigger, "bitStatesRequiredDuringEdge")) {
        BitStatesFromJson(edge.mBitStatesRequiredDuringEdge, *bitStates);
    }
    return edge;
}

Settings::Pulse PulseFromJson(const rapidjson::Value& trigger) {
    Settings::Pulse pulse;
    Uint32FromJson(pulse.mPulseChannel, FindMemberValue(trigger, "pulseChannel"));
    pulse.mPulseType = Detail::EnumMember<Settings::PulseType>(trigger, "pulseType");
    // Each end falls back to 0.0 on its own: {"begin": 1} gives 1.0 to 0.0, and the two are not
    // compared.
    if (const rapidjson::Value* range = FindMemberValue(trigger, "durationRange")) {
        const rapidjson::Value& object = Detail::RequireObject(*range);
        pulse.mDurationRange.mBegin = Detail::DoubleMemberOrZero(object, "begin");
        pulse.mDurationRange.mEnd = Detail::DoubleMemberOrZero(object, "end");
    }
    if (const rapidjson::Value* bitStates = FindMemberValue(trigger, "bitStatesRequiredDuringPulse")) {
        BitStatesFromJson(pulse.mBitStatesRequiredDuringPulse, *bitStates);
    }
    return pulse;
}

} // namespace

namespace Detail {

rapidjson::Value DigitalTriggerToJson(const DigitalTriggerSettingsData& settings, JsonAllocator& allocator) {
    if (const auto* pulse = std::get_if<Settings::Pulse>(&settings.mTrigger)) {
        return PulseToJson(*pulse, allocator);
    }
    // With two alternatives, only Edge is left here.
    return EdgeToJson(std::get<Settings::Edge>(settings.mTrigger), allocator);
}

void DigitalTriggerFromJson(DigitalTriggerSettingsData& settings, const rapidjson::Value& object) {
    const rapidjson::Value* trigger = FindMemberValue(object, "trigger");
    if (trigger == nullptr) {
        throw std::runtime_error("No such value");
    }
    const rapidjson::Value& triggerObject = RequireObject(*trigger);
    // EnumMember throws for an absent or unknown name, so the two cases cover every value that
    // reaches the switch.
    switch (EnumMember<Settings::TriggerType>(triggerObject, "triggerType")) {
        case Settings::TriggerType::Edge:
            // The reader runs to its end before the assignment starts, so a throw inside it leaves
            // mTrigger as it was.
            settings.mTrigger = EdgeFromJson(triggerObject);
            return;
        case Settings::TriggerType::Pulse:
            settings.mTrigger = PulseFromJson(triggerObject);
            return;
    }
}

} // namespace Detail

rapidjson::Value DigitalTriggerSettingsDataToJson(const DigitalTriggerSettingsData& settings,
                                                  JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("id", rapidjson::Value(settings.mId), allocator);
    object.AddMember("enabled", rapidjson::Value(settings.mEnabled), allocator);
    object.AddMember("trigger", Detail::DigitalTriggerToJson(settings, allocator), allocator);
    return object;
}

void DigitalTriggerSettingsDataFromJson(DigitalTriggerSettingsData& settings, const rapidjson::Value& value) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    Uint64FromJson(settings.mId, FindMemberValue(object, "id"));
    BoolFromJson(settings.mEnabled, FindMemberValue(object, "enabled"));
    Detail::DigitalTriggerFromJson(settings, object);
}

} // namespace Tervan::Graph
