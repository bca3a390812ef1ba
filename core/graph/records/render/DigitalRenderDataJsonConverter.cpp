/*
 * Ties the digital record to the JSON functions that do the actual reading and writing, and adds
 * only the record's creation and the check of its class.
 */
#include "graph/records/render/DigitalRenderDataJsonConverter.h"

#include "graph/records/render/DigitalRenderData.h"
#include "graph/records/render/DigitalRenderDataJson.h"

namespace Tervan::Graph {

DigitalRenderDataJsonConverter::DigitalRenderDataJsonConverter() : JsonConverter(DigitalRenderData::TypeId()) {}

DigitalRenderDataJsonConverter::~DigitalRenderDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> DigitalRenderDataJsonConverter::FromJson(const rapidjson::Value& value,
                                                                            const ConverterRegistry& /*registry*/) {
    auto result = std::make_unique<DigitalRenderData>();
    // When the read throws, `result` frees the partly filled record, so a caller never receives
    // one.
    DigitalRenderDataFromJson(*result, value);
    return result;
}

rapidjson::Document DigitalRenderDataJsonConverter::ToJson(const ConvertableObject& object,
                                                           const ConverterRegistry& /*registry*/) {
    const auto& result = dynamic_cast<const DigitalRenderData&>(object);
    rapidjson::Document document;
    // The value is built with the document's own allocator, so it is moved in rather than copied.
    rapidjson::Value value = DigitalRenderDataToJson(result, document.GetAllocator());
    // The cast selects the Value assignment, which takes over the tree and leaves `value` null.
    static_cast<rapidjson::Value&>(document) = value;
    return document;
}

} // namespace Tervan::Graph
