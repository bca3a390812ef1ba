/*
 * Turns the discard command into JSON and back for a ConverterRegistry, which picks this converter
 * by the type id handed to the base constructor. Both directions use the member "discardOlderThan"
 * and leave the form of the time itself to GraphTimeFromJson and GraphTimeToJson.
 */
#include "graph/actions/signal/SetDiscardDataOlderThanJsonConverter.h"

#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/state/StateJson.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph::StoreActions {

SetDiscardDataOlderThanJsonConverter::SetDiscardDataOlderThanJsonConverter()
    : JsonConverter(SetDiscardDataOlderThan::TypeId()) {}

SetDiscardDataOlderThanJsonConverter::~SetDiscardDataOlderThanJsonConverter() = default;

// "discardOlderThan" missing, or not an object, throws RapidjsonException "json schema invalid" (as the time reader
// refuses a null); a malformed member inside it fails as the time reader reports.
std::unique_ptr<ConvertableObject> SetDiscardDataOlderThanJsonConverter::FromJson(
    const rapidjson::Value& object, const ConverterRegistry& /*registry*/) {
    // A default-constructed Value is null, so an absent member takes the same path to refusal as
    // an explicit null.
    static const rapidjson::Value kMissing;
    const rapidjson::Value* time = &kMissing;
    // FindMember may only be called on an object; arrays, numbers and null skip the lookup and
    // keep kMissing.
    if (object.IsObject()) {
        const auto member = object.FindMember("discardOlderThan");
        if (member != object.MemberEnd()) {
            time = &member->value;
        }
    }
    auto action = std::make_unique<SetDiscardDataOlderThan>();
    action->mDiscardOlderThan = GraphTimeFromJson(*time);
    return action;
}

rapidjson::Document SetDiscardDataOlderThanJsonConverter::ToJson(const ConvertableObject& object,
                                                                 const ConverterRegistry& /*registry*/) {
    const auto& action = dynamic_cast<const SetDiscardDataOlderThan&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Both members are built with the document's own allocator, which the returned document takes
    // along, so their memory lives as long as it does.
    document.AddMember("type", CopyStringToJsonValue(action.GetTypeId().GetName(), allocator), allocator);
    document.AddMember("discardOlderThan", GraphTimeToJson(action.mDiscardOlderThan, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph::StoreActions
