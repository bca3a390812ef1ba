/*
 * Turns a measurement record into a JSON object and back. Reading fills a new record: the id and
 * the cursor time are handled every time, while a measurement goes through its helper only if its
 * member is found. Writing mirrors this, building each nested value with the output document's
 * allocator before adding it to the top-level object. The member names are the sole link between
 * the two directions, so a name changed in a reader must change in the matching writer too.
 */
#include "graph/records/measurement/MeasurementDataJsonConverter.h"

#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/time/TimeJson.h"

#include <optional>

namespace Tervan::Graph {

namespace {

using Detail::RecordMemberOrNull;

// The nested objects are read member by member, each member handed to its reader even when missing (as a null),
// so a missing time range or tolerance value fails as a malformed one does.
void RequireObject(const rapidjson::Value& value) {
    // Comes before the lookups because rapidjson's own member access asserts on a value that is
    // not an object. A "width" given as the number 5, for example, ends here with an exception.
    if (!value.IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
}

ValueAtTime ValueAtTimeFromJson(const rapidjson::Value& value) {
    RequireObject(value);
    ValueAtTime result;
    result.mTime = GraphTimeFromJson(RecordMemberOrNull(value, "time"));
    result.mValue = ToleranceValueFromJson(RecordMemberOrNull(value, "value"));
    return result;
}

// Both members are taken as given: the width is not derived from the interval's ends.
WidthMeasurement WidthFromJson(const rapidjson::Value& value) {
    RequireObject(value);
    WidthMeasurement result;
    result.mGraphInterval = TimeRangeFromJson(RecordMemberOrNull(value, "graphInterval"));
    result.mWidth = ToleranceValueFromJson(RecordMemberOrNull(value, "width"));
    return result;
}

// Once a "period" object is present, all four of its members are needed. One that has "frequency"
// but no "dutyCycle" fails the whole read instead of giving a half-filled period, since nothing in
// this converter catches the exception.
PeriodMeasurement PeriodFromJson(const rapidjson::Value& value) {
    RequireObject(value);
    PeriodMeasurement result;
    result.mDutyCycle = ToleranceValueFromJson(RecordMemberOrNull(value, "dutyCycle"));
    result.mFrequency = ToleranceValueFromJson(RecordMemberOrNull(value, "frequency"));
    result.mGraphInterval = TimeRangeFromJson(RecordMemberOrNull(value, "graphInterval"));
    result.mPeriod = ToleranceValueFromJson(RecordMemberOrNull(value, "period"));
    return result;
}

RiseFallTimeMeasurement RiseFallTimeFromJson(const rapidjson::Value& value) {
    RequireObject(value);
    RiseFallTimeMeasurement result;
    result.mGraphInterval = TimeRangeFromJson(RecordMemberOrNull(value, "graphInterval"));
    result.mNinetyPercentValue = ToleranceValueFromJson(RecordMemberOrNull(value, "ninetyPercentValue"));
    result.mRiseFallTime = ToleranceValueFromJson(RecordMemberOrNull(value, "riseFallTime"));
    result.mTenPercentValue = ToleranceValueFromJson(RecordMemberOrNull(value, "tenPercentValue"));
    return result;
}

// Engages `out` with what `read` makes of the member `name`, when the object has one.
template <typename T, typename Reader>
void ReadOptional(std::optional<T>& out, const rapidjson::Value& object, const char* name, Reader read) {
    // A missing member leaves `out` untouched, which means empty for the new record FromJson
    // passes in. If `read` throws, the assignment is never reached.
    if (const rapidjson::Value* value = FindMemberValue(object, name)) {
        out = read(*value);
    }
}

// AddMember moves the nested value in rather than copying it, so `allocator` must be the one of
// the document that finally holds the result. The member names are string literals, which
// rapidjson references without copying.
rapidjson::Value ValueAtTimeToJson(const ValueAtTime& value, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("time", GraphTimeToJson(value.mTime, allocator), allocator);
    object.AddMember("value", ToleranceValueToJson(value.mValue, allocator), allocator);
    return object;
}

rapidjson::Value WidthToJson(const WidthMeasurement& width, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("graphInterval", TimeRangeToJson(width.mGraphInterval, allocator), allocator);
    object.AddMember("width", ToleranceValueToJson(width.mWidth, allocator), allocator);
    return object;
}

rapidjson::Value PeriodToJson(const PeriodMeasurement& period, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("dutyCycle", ToleranceValueToJson(period.mDutyCycle, allocator), allocator);
    object.AddMember("frequency", ToleranceValueToJson(period.mFrequency, allocator), allocator);
    object.AddMember("graphInterval", TimeRangeToJson(period.mGraphInterval, allocator), allocator);
    object.AddMember("period", ToleranceValueToJson(period.mPeriod, allocator), allocator);
    return object;
}

rapidjson::Value RiseFallTimeToJson(const RiseFallTimeMeasurement& edge, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("graphInterval", TimeRangeToJson(edge.mGraphInterval, allocator), allocator);
    object.AddMember("ninetyPercentValue", ToleranceValueToJson(edge.mNinetyPercentValue, allocator), allocator);
    object.AddMember("riseFallTime", ToleranceValueToJson(edge.mRiseFallTime, allocator), allocator);
    object.AddMember("tenPercentValue", ToleranceValueToJson(edge.mTenPercentValue, allocator), allocator);
    return object;
}

} // namespace

// Registers under the same type id that the MeasurementData constructor hands to its base, which
// ties this converter to those records.
MeasurementDataJsonConverter::MeasurementDataJsonConverter() : JsonConverter(MeasurementData::TypeId()) {}

MeasurementDataJsonConverter::~MeasurementDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> MeasurementDataJsonConverter::FromJson(const rapidjson::Value& object,
                                                                          const ConverterRegistry& /*registry*/) {
    // Held by a unique_ptr from the start, so an exception from any reader below frees the partly
    // filled record.
    auto result = std::make_unique<MeasurementData>();
    // The lookup result is passed on unchecked, so a missing "id" arrives as a null pointer; mId
    // is 0 before the call.
    Uint64FromJson(result->mId, FindMemberValue(object, "id"));
    // Unlike the measurements below, the cursor time is not skipped when missing: its reader is
    // called with a null value instead.
    result->mCursorTime = GraphTimeFromJson(RecordMemberOrNull(object, "cursorTime"));
    ReadOptional(result->mCursorValue, object, "cursorValue",
                 [](const rapidjson::Value& value) { return ToleranceValueFromJson(value); });
    ReadOptional(result->mMaxValue, object, "maxValue", ValueAtTimeFromJson);
    ReadOptional(result->mMinValue, object, "minValue", ValueAtTimeFromJson);
    ReadOptional(result->mPeriod, object, "period", PeriodFromJson);
    ReadOptional(result->mRiseFallTime, object, "riseFallTime", RiseFallTimeFromJson);
    ReadOptional(result->mWidth, object, "width", WidthFromJson);
    return result;
}

rapidjson::Document MeasurementDataJsonConverter::ToJson(const ConvertableObject& object,
                                                         const ConverterRegistry& /*registry*/) {
    // The cast is to a reference, so an object of another type throws std::bad_cast instead of
    // giving a null to test.
    const auto& result = dynamic_cast<const MeasurementData&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // Every nested value below must use this allocator, because its memory has to live as long as
    // the document.
    auto& allocator = document.GetAllocator();
    document.AddMember("cursorTime", GraphTimeToJson(result.mCursorTime, allocator), allocator);
    document.AddMember("id", rapidjson::Value(result.mId), allocator);
    // Passing the allocator copies the name into the document, so the text does not depend on the
    // record's lifetime. FromJson does not read this member.
    document.AddMember("type", rapidjson::Value(result.GetTypeId().GetName(), allocator), allocator);
    // Each test guards the dereference under it and keeps the member out entirely, with no null in
    // its place, so reading back gives an empty optional again. A record holding just a width
    // yields four members: "cursorTime", "id", "type" and "width".
    if (result.mCursorValue) {
        document.AddMember("cursorValue", ToleranceValueToJson(*result.mCursorValue, allocator), allocator);
    }
    if (result.mMaxValue) {
        document.AddMember("maxValue", ValueAtTimeToJson(*result.mMaxValue, allocator), allocator);
    }
    if (result.mMinValue) {
        document.AddMember("minValue", ValueAtTimeToJson(*result.mMinValue, allocator), allocator);
    }
    if (result.mPeriod) {
        document.AddMember("period", PeriodToJson(*result.mPeriod, allocator), allocator);
    }
    if (result.mRiseFallTime) {
        document.AddMember("riseFallTime", RiseFallTimeToJson(*result.mRiseFallTime, allocator), allocator);
    }
    if (result.mWidth) {
        document.AddMember("width", WidthToJson(*result.mWidth, allocator), allocator);
    }
    // The document is moved out together with its allocator, so the nested values stay valid for
    // the caller.
    return document;
}

} // namespace Tervan::Graph
