/*
 * Converts StartDeserialization to and from JSON while keeping "no interval" apart from "empty
 * interval". Reading takes the path first and then sorts the interval into absent, empty or given;
 * writing leaves the member out when the action has none, so both cases survive a round trip.
 */
#include "graph/actions/node/StartDeserializationActionJsonConverter.h"

#include "graph/actions/node/StartDeserialization.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph::NodeActions {

StartDeserializationActionJsonConverter::StartDeserializationActionJsonConverter()
    : JsonConverter(StartDeserialization::TypeId()) {}

std::unique_ptr<ConvertableObject> StartDeserializationActionJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    auto action = std::make_unique<StartDeserialization>();
    // A missing path arrives here as a null pointer and is refused with the same message as a path
    // that is not a string.
    WholeStringFromJson(action->mPath, GetValueByPointer(value, "/path"));
    const rapidjson::Value* interval = GetValueByPointer(value, "/readInterval");
    if (interval == nullptr || interval->IsNull()) {
        return action;
    }
    // An empty object or array is an interval, the empty one at sample 0, not the absence of one.
    if ((interval->IsObject() && interval->ObjectEmpty()) || (interval->IsArray() && interval->Empty())) {
        action->mReadInterval = SampleInterval{};
    } else {
        // A non-empty array such as [1,2] also gets here and is refused, since only the empty
        // array has a meaning.
        action->mReadInterval = IntervalFromJson(*interval);
    }
    return action;
}

rapidjson::Document StartDeserializationActionJsonConverter::ToJson(const ConvertableObject& object,
                                                                    const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const StartDeserialization&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("path", CopyStringToJsonValue(action.mPath, allocator), allocator);
    if (action.mReadInterval) {
        document.AddMember("readInterval", IntervalToJson(*action.mReadInterval, allocator), allocator);
    }
    return document;
}

} // namespace Tervan::Graph::NodeActions
