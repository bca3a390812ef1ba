/*
 * Turns a JsonData record into a JSON object with its type name and document, and back,
 * deep-copying the document both ways so that neither side refers to the other's memory.
 */
#include "graph/records/JsonDataJsonConverter.h"

#include "graph/records/JsonData.h"
#include "graph/state/StateJson.h"

namespace Tervan::Graph {

JsonDataJsonConverter::JsonDataJsonConverter() : JsonConverter(JsonData::TypeId()) {}

JsonDataJsonConverter::~JsonDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> JsonDataJsonConverter::FromJson(const rapidjson::Value& object,
                                                                   const ConverterRegistry& /*registry*/) {
    auto record = std::make_unique<JsonData>();
    if (object.IsObject()) {
        if (const auto member = object.FindMember("document"); member != object.MemberEnd()) {
            // The copy is made with the record's own allocator, so its values live as long as the
            // record, whatever becomes of `object`.
            record->mDocument.CopyFrom(member->value, record->mDocument.GetAllocator());
        }
    }
    return record;
}

rapidjson::Document JsonDataJsonConverter::ToJson(const ConvertableObject& object,
                                                  const ConverterRegistry& /*registry*/) {
    const auto& record = dynamic_cast<const JsonData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", CopyStringToJsonValue(record.GetTypeId().GetName(), allocator), allocator);
    // Copied into the returned document's pool, because AddMember only moves the value in and the
    // record keeps its own.
    document.AddMember("document", rapidjson::Value(record.mDocument, allocator), allocator);
    return document;
}

} // namespace Tervan::Graph
