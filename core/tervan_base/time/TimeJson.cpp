/*
 * Converts graph times, time ranges, sampling configurations and sample intervals to and from
 * RapidJSON values. The object written for a GraphTime is the building block: ranges and
 * configurations nest it, and their readers hand the nested value back to GraphTimeFromJson.
 * Writers build each object with the caller's allocator, which must be the one of the document the
 * result ends up in. Readers stop at the first member they refuse by throwing, and fill only a
 * local value that is returned at the end.
 */
#include "tervan_base/time/TimeJson.h"

#include "tervan_base/json/RapidjsonException.h"

#include <cmath>
#include <limits>

namespace Tervan {
namespace {

// 2^63: the first double above the int64 range; -2^63 is the lowest int64 itself.
constexpr double kInt64Bound = 9223372036854775808.0;

[[noreturn]] void ThrowSchemaInvalid() {
    throw RapidjsonException(kJsonSchemaInvalid);
}

// A finite number member found by name; an absent one reads as 0.
double FiniteNumberMember(const rapidjson::Value& object, const char* name) {
    // FindMember needs an object, so the caller checks IsObject first.
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        return 0.0;
    }
    // Only absence reads as 0: a member that is present but null, a string or a boolean is
    // refused.
    if (!member->value.IsNumber()) {
        ThrowSchemaInvalid();
    }
    const double number = member->value.GetDouble();
    if (!std::isfinite(number)) {
        ThrowSchemaInvalid();
    }
    return number;
}

// A whole-valued double as int64, refusing what lies outside the range.
int64_t WholeToInt64(double whole) {
    // Converting a double outside the range to int64_t is undefined behaviour, so the check has to
    // come before the cast. The negated form also refuses NaN, for which both comparisons are
    // false.
    if (!(whole >= -kInt64Bound && whole < kInt64Bound)) {
        ThrowSchemaInvalid();
    }
    return static_cast<int64_t>(whole);
}

// The reference points into the object, so it lives no longer than the object does.
const rapidjson::Value& RequiredMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        ThrowSchemaInvalid();
    }
    return member->value;
}

// Absence becomes a null pointer instead of an exception, which leaves the handling of a missing
// bound to Int64FromJson.
const rapidjson::Value* OptionalMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

} // namespace

rapidjson::Value GraphTimeToJson(const GraphTime& time, JsonAllocator& allocator) {
    return GraphTimeToJson(time.ToParts(), allocator);
}

// Nothing is normalised here: parts (5, -0.25) are written as they stand, and reading them back
// gives the time (4, 0.75).
rapidjson::Value GraphTimeToJson(const GraphTime::Parts& parts, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    // A double holds every whole count exactly only up to 2^53 in magnitude; larger counts are
    // rounded to a neighbouring double.
    object.AddMember("unixTimeMilliseconds", rapidjson::Value().SetDouble(static_cast<double>(parts.first)), allocator);
    object.AddMember("fractionalMilliseconds", rapidjson::Value().SetDouble(parts.second), allocator);
    return object;
}

GraphTime GraphTimeFromJson(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        ThrowSchemaInvalid();
    }
    // The part cut off is dropped, not added to the fraction: 5.9 reads as 5 and -5.9 as -5.
    const int64_t milliseconds = WholeToInt64(std::trunc(FiniteNumberMember(value, "unixTimeMilliseconds")));
    double carried = 0.0;
    // modf gives both results the sign of the input. With 3 milliseconds and a fraction of -2.5 it
    // carries -2 and leaves -0.5, so the sum is (1, -0.5), which FromParts turns into (0, 0.5).
    const double fraction = std::modf(FiniteNumberMember(value, "fractionalMilliseconds"), &carried);
    const int64_t carriedMilliseconds = WholeToInt64(carried);
    // FromParts saturates, but out-of-range input must be refused here, so the sum is tested
    // before it is formed. Moving the carry to the other side of the comparison keeps the test
    // itself from overflowing.
    if ((carriedMilliseconds > 0 && milliseconds > std::numeric_limits<int64_t>::max() - carriedMilliseconds) ||
        (carriedMilliseconds < 0 && milliseconds < std::numeric_limits<int64_t>::min() - carriedMilliseconds)) {
        ThrowSchemaInvalid();
    }
    return GraphTime::FromParts({milliseconds + carriedMilliseconds, fraction});
}

void GraphTimeToJsonAt(rapidjson::Document& document, const char* pointer, const GraphTime& time) {
    // The new object becomes part of the document, so its memory has to come from the document's
    // own allocator.
    JsonSetValueByPointer(document, pointer, GraphTimeToJson(time, document.GetAllocator()));
}

GraphTime GraphTimeFromJsonAt(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* value = GetValueByPointer(root, pointer);
    if (value == nullptr) {
        ThrowSchemaInvalid();
    }
    return GraphTimeFromJson(*value);
}

rapidjson::Value TimeRangeToJson(const TimeRange& range, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("begin", GraphTimeToJson(range.mBegin, allocator), allocator);
    object.AddMember("end", GraphTimeToJson(range.mEnd, allocator), allocator);
    return object;
}

TimeRange TimeRangeFromJson(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        ThrowSchemaInvalid();
    }
    TimeRange range;
    // Both bounds are required, but their order is not checked: a range that ends before it begins
    // is returned as read.
    range.mBegin = GraphTimeFromJson(RequiredMember(value, "begin"));
    range.mEnd = GraphTimeFromJson(RequiredMember(value, "end"));
    return range;
}

rapidjson::Value SamplingConfigurationToJson(const SamplingConfiguration& configuration, JsonAllocator& allocator) {
    // Members appended in the order the paths "/sampleRate" and "/sampleZeroTime" would create them.
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("sampleRate", rapidjson::Value().SetDouble(configuration.mSampleRate), allocator);
    object.AddMember("sampleZeroTime", GraphTimeToJson(configuration.mSampleZeroTime, allocator), allocator);
    return object;
}

SamplingConfiguration SamplingConfigurationFromJson(const rapidjson::Value& value) {
    SamplingConfiguration configuration;
    // There is no object check first, so a value without a rate fails in DoubleFromJson, before
    // the time is looked at.
    DoubleFromJson(configuration.mSampleRate, GetValueByPointer(value, "/sampleRate"));
    // Only NaN and infinities are refused; a rate of 0 or below passes.
    if (!std::isfinite(configuration.mSampleRate)) {
        ThrowSchemaInvalid();
    }
    configuration.mSampleZeroTime = GraphTimeFromJsonAt(value, "/sampleZeroTime");
    return configuration;
}

rapidjson::Value IntervalToJson(const SampleInterval& interval, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    // Sample numbers are stored as 64-bit integers, not doubles, so they stay exact beyond 2^53.
    object.AddMember("begin", rapidjson::Value(interval.mBegin), allocator);
    object.AddMember("end", rapidjson::Value(interval.mEnd), allocator);
    return object;
}

SampleInterval IntervalFromJson(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        ThrowSchemaInvalid();
    }
    SampleInterval interval;
    Int64FromJson(interval.mBegin, OptionalMember(value, "begin"));
    Int64FromJson(interval.mEnd, OptionalMember(value, "end"));
    return interval;
}

} // namespace Tervan
