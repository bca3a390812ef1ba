/*
 * Converts a result record to and from JSON, with strict rules for the record's own members and
 * lenient ones for its data. The reader fills a default record member by member and lets the first
 * failure out as an exception. The data goes through two attempts, digital and then analog, whose
 * std::runtime_error is caught and means "not this kind"; the helpers below therefore have to
 * report bad input with that type. The writer picks the builder for the kind held and leaves out
 * absent optional members.
 */
#include "graph/records/export/ExportResultDataJsonConverter.h"

#include "graph/records/export/ExportResultData.h"
#include "graph/state/StateJson.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/TimeJson.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Tervan::Graph {

namespace {

using Status = ExportResultData::Status;

// Pairs a status with its JSON name. Writing and reading scan the same table, so a new status
// needs one row here to work in both directions.
struct StatusName {
    Status status;
    std::string_view name;
};

// In the order in which a name is looked up.
constexpr std::array<StatusName, 4> kStatusNames{{
    {Status::InProgress, "InProgress"},
    {Status::Complete, "Complete"},
    {Status::Error, "Error"},
    {Status::Aborted, "Aborted"},
}};

std::string_view StatusToString(Status status) {
    for (const auto& entry : kStatusNames) {
        if (entry.status == status) {
            return entry.name;
        }
    }
    // Reached by a value outside the table, such as a status cast from 'X'; the write fails
    // instead of emitting an unknown name.
    throw std::runtime_error("No such string");
}

// The match is exact in case and length: "complete" and "Complete " both fail.
Status StatusFromString(std::string_view name) {
    for (const auto& entry : kStatusNames) {
        if (entry.name == name) {
            return entry.status;
        }
    }
    throw std::runtime_error("No such value");
}

// A missing status is read as the empty name, which names nothing.
Status StatusFromJson(const rapidjson::Value& object) {
    const rapidjson::Value* status = FindMemberValue(object, "status");
    if (status == nullptr) {
        return StatusFromString({});
    }
    if (!status->IsString()) {
        throw std::runtime_error("json value is not a string");
    }
    return StatusFromString(std::string_view(status->GetString(), status->GetStringLength()));
}

// The kind is tested before the emptiness because rapidjson asserts that Empty() is called on an
// array and ObjectEmpty() on an object.
bool IsEmptyArrayOrObject(const rapidjson::Value& value) {
    return (value.IsArray() && value.Empty()) || (value.IsObject() && value.ObjectEmpty());
}

// The rule for the optional members of the export data. A member the object lacks leaves `field` as it is; null
// clears it; anything else sets it to its default and, unless it is an empty array or object, reads it into it.
template <typename T, typename Reader>
void ReadOptionalMember(std::optional<T>& field, const rapidjson::Value& object, const char* name, Reader read) {
    const rapidjson::Value* value = FindMemberValue(object, name);
    if (value == nullptr) {
        return;
    }
    if (value->IsNull()) {
        field.reset();
        return;
    }
    // Creates the value-initialized T: an empty list, or for an enumeration the value zero. So
    // "transitions":{} ends as a present, empty list, although an object with members would be
    // refused by the reader.
    field.emplace();
    if (!IsEmptyArrayOrObject(*value)) {
        read(*field, *value);
    }
}

// Hands the value back so that a caller can go on with it in the same expression. GetArray()
// asserts on any other kind, so this check has to come first.
const rapidjson::Value& RequireArray(const rapidjson::Value& value) {
    if (!value.IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    return value;
}

// Float samples are narrowed from doubles. A number beyond the float range has no float value and would come back
// as an infinity that no JSON text can carry, so it makes the sample list unreadable.
float FloatFromJson(const rapidjson::Value& value) {
    double number = 0.0;
    DoubleFromJson(number, &value);
    // Checked on the double, before the cast, because converting a finite double outside the float
    // range is undefined. With a largest float of about 3.4e38, -1e39 throws while -1e30 passes
    // and is rounded to a float.
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
        throw std::runtime_error("json value is not a float");
    }
    return static_cast<float>(number);
}

// Runs before any other member is read. The name must match exactly, so "digitalExportData" is
// refused, and the exception is what sends ExportDataFromJson on to its next attempt.
void RequireDataType(const rapidjson::Value& data, std::string_view expected, const char* message) {
    std::string type;
    StringFromJson(type, GetValueByPointer(data, "/type"));
    if (type != expected) {
        throw std::runtime_error(message);
    }
}

// Starts from a default record, so a missing "transitions" stays absent and a missing
// "initialBitState" stays Low, while null clears either. Positions are kept in the order and with
// the signs they have in the text.
DigitalExportData DigitalExportDataFromJson(const rapidjson::Value& data) {
    RequireDataType(data, "DigitalExportData", "Invalid 'type' field in DigitalExportData");
    DigitalExportData digital;
    ReadOptionalMember(digital.mTransitions, data, "transitions",
                       [](std::vector<int64_t>& transitions, const rapidjson::Value& value) {
                           for (const auto& element : RequireArray(value).GetArray()) {
                               int64_t transition = 0;
                               Int64FromJson(transition, &element);
                               transitions.push_back(transition);
                           }
                       });
    ReadOptionalMember(digital.mInitialBitState, data, "initialBitState",
                       [](Digital::BitState& state, const rapidjson::Value& value) { EnumFromJson(state, &value); });
    return digital;
}

AnalogExportData AnalogExportDataFromJson(const rapidjson::Value& data) {
    RequireDataType(data, "AnalogExportData", "Invalid 'type' field in AnalogExportData");
    AnalogExportData analog;
    ReadOptionalMember(analog.mAnalogSamples, data, "analogSamples",
                       [](std::vector<float>& samples, const rapidjson::Value& value) {
                           const auto& array = RequireArray(value);
                           // The length is known, so one allocation is enough. An element that
                           // cannot be read throws out of the loop, and the whole list is given up
                           // with it.
                           samples.reserve(array.Size());
                           for (const auto& element : array.GetArray()) {
                               samples.push_back(FloatFromJson(element));
                           }
                       });
    return analog;
}

// Digital data first, then analog data; a document that is neither leaves `out` as it is. Only reading errors are
// taken as "not this kind": running out of memory still fails the read.
void ExportDataFromJson(ExportResultData::ExportData& out, const rapidjson::Value* data) {
    if (data == nullptr) {
        return;
    }
    try {
        // `out` is assigned after the reader has returned, so an attempt that fails halfway leaves
        // nothing behind. For "transitions":[1,"2"] the second element throws, the analog reader
        // then refuses the type, and the default data stays.
        out = DigitalExportDataFromJson(*data);
        return;
    } catch (const std::runtime_error&) {
    }
    try {
        out = AnalogExportDataFromJson(*data);
    } catch (const std::runtime_error&) {
    }
}

// An absent field is left out and not written as null. Absent transitions read back as absent, but
// an absent level reads back as Low, the reader's starting value.
rapidjson::Value DigitalExportDataToJson(const DigitalExportData& digital, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "DigitalExportData", allocator);
    if (digital.mTransitions) {
        rapidjson::Value transitions(rapidjson::kArrayType);
        transitions.Reserve(static_cast<rapidjson::SizeType>(digital.mTransitions->size()), allocator);
        for (const int64_t transition : *digital.mTransitions) {
            transitions.PushBack(rapidjson::Value(transition), allocator);
        }
        object.AddMember("transitions", transitions, allocator);
    }
    if (digital.mInitialBitState) {
        object.AddMember("initialBitState", EnumToJson(*digital.mInitialBitState), allocator);
    }
    return object;
}

rapidjson::Value AnalogExportDataToJson(const AnalogExportData& analog, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type", "AnalogExportData", allocator);
    if (analog.mAnalogSamples) {
        rapidjson::Value samples(rapidjson::kArrayType);
        samples.Reserve(static_cast<rapidjson::SizeType>(analog.mAnalogSamples->size()), allocator);
        for (const float sample : *analog.mAnalogSamples) {
            // Each float has an exact double, so narrowing on reading gives the same sample again.
            // The text shows the widened value: 0.1F appears as 0.10000000149011612.
            samples.PushBack(rapidjson::Value().SetDouble(static_cast<double>(sample)), allocator);
        }
        object.AddMember("analogSamples", samples, allocator);
    }
    return object;
}

} // namespace

ExportResultDataJsonConverter::ExportResultDataJsonConverter() : JsonConverter(ExportResultData::TypeId()) {}

ExportResultDataJsonConverter::~ExportResultDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> ExportResultDataJsonConverter::FromJson(const rapidjson::Value& object,
                                                                           const ConverterRegistry& /*registry*/) {
    auto result = std::make_unique<ExportResultData>();
    if (const rapidjson::Value* description = FindMemberValue(object, "description")) {
        std::string text;
        StringFromJson(text, description);
        result->mDescription = std::move(text);
    }
    Uint64FromJson(result->mId, GetValueByPointer(object, "/id"));
    result->mStatus = StatusFromJson(object);
    // A missing configuration is not singled out here; it reaches the reader and fails there with
    // "json value is not a double".
    result->mSamplingConfiguration =
        SamplingConfigurationFromJson(Detail::RecordMemberOrNull(object, "samplingConfiguration"));
    Int64FromJson(result->mNumberOfSamples, GetValueByPointer(object, "/numberOfSamples"));
    ExportDataFromJson(result->mData, GetValueByPointer(object, "/data"));
    return result;
}

rapidjson::Document ExportResultDataJsonConverter::ToJson(const ConvertableObject& object,
                                                          const ConverterRegistry& /*registry*/) {
    const auto& result = dynamic_cast<const ExportResultData&>(object);
    rapidjson::Document document;
    // Nested values are built with the document's own allocator, so their memory lives as long as
    // the document that is returned.
    auto& allocator = document.GetAllocator();
    JsonSetStringByPointer(document, "/type", result.GetTypeId().GetName());
    if (result.mDescription) {
        JsonSetStringByPointer(document, "/description", *result.mDescription);
    }
    JsonSetValueByPointer(document, "/id", rapidjson::Value(result.mId));
    const std::string_view status = StatusToString(result.mStatus);
    // StringRef copies nothing: the value refers to a string literal from kStatusNames, which
    // lives as long as the program.
    JsonSetValueByPointer(document, "/status", rapidjson::Value(rapidjson::StringRef(status.data(), status.size())));
    JsonSetValueByPointer(document, "/samplingConfiguration",
                          SamplingConfigurationToJson(result.mSamplingConfiguration, allocator));
    JsonSetValueByPointer(document, "/numberOfSamples", rapidjson::Value(result.mNumberOfSamples));
    const rapidjson::Value data = std::holds_alternative<DigitalExportData>(result.mData)
                                      ? DigitalExportDataToJson(std::get<DigitalExportData>(result.mData), allocator)
                                      : AnalogExportDataToJson(std::get<AnalogExportData>(result.mData), allocator);
    JsonSetValueByPointer(document, "/data", data);
    return document;
}

} // namespace Tervan::Graph
