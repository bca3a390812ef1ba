/*
 * Turns a Calibration into a JSON object and back through matching helpers for sections, sets and
 * ranges. Writing builds values from the inside out with the one allocator passed down, because
 * rapidjson moves a child into its parent. Reading goes from the outside in and throws at the
 * first bad value; whatever was stored in the output before that stays there. Rates pass through
 * text in both directions, so only what six decimals can express survives a round trip.
 */
#include "graph/records/calibration/CalibrationDataJson.h"

#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/Utilities.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// Calls snprintf twice, first only to measure: "%f" of a large double can run to over 300
// characters, so a small fixed buffer would not do. For 1000.5 the length is 11 and the result
// "1000.500000".
std::string RateName(double rate) {
    const int length = std::snprintf(nullptr, 0, "%f", rate);
    std::string name(static_cast<size_t>(length), '\0');
    // The size includes the terminating null, which falls on the string's own terminator; with
    // name.size() alone the last digit would be cut off.
    std::snprintf(name.data(), name.size() + 1, "%f", rate);
    return name;
}

namespace {

double RateFromName(const rapidjson::Value& name) {
    double rate = 0.0;
    Utilities::StringToDouble(rate, std::string(name.GetString(), name.GetStringLength()));
    // A NaN key would break the map's ordering and silently take the place of other rates.
    if (std::isnan(rate)) {
        throw std::invalid_argument("stod");
    }
    return rate;
}

rapidjson::Value SectionToJson(const SecondOrderSection& section, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    // The member names are literals, which rapidjson refers to without copying; that works because
    // they live as long as the program.
    object.AddMember("b0", rapidjson::Value().SetDouble(section.mB0), allocator);
    object.AddMember("b1", rapidjson::Value().SetDouble(section.mB1), allocator);
    object.AddMember("b2", rapidjson::Value().SetDouble(section.mB2), allocator);
    object.AddMember("a1", rapidjson::Value().SetDouble(section.mA1), allocator);
    object.AddMember("a2", rapidjson::Value().SetDouble(section.mA2), allocator);
    return object;
}

SecondOrderSection SectionFromJson(const rapidjson::Value& value) {
    SecondOrderSection section;
    // Unlike the voltages, coefficients have no default: a missing one fails the read rather than
    // becoming a zero that changes the filter.
    DoubleFromJson(section.mB0, GetValueByPointer(value, "/b0"));
    DoubleFromJson(section.mB1, GetValueByPointer(value, "/b1"));
    DoubleFromJson(section.mB2, GetValueByPointer(value, "/b2"));
    DoubleFromJson(section.mA1, GetValueByPointer(value, "/a1"));
    DoubleFromJson(section.mA2, GetValueByPointer(value, "/a2"));
    return section;
}

rapidjson::Value SetToJson(const CalibrationSet& set, JsonAllocator& allocator) {
    rapidjson::Value sections(rapidjson::kArrayType);
    for (const SecondOrderSection& section : set.mDf1SosCoefficients) {
        sections.PushBack(SectionToJson(section, allocator), allocator);
    }
    rapidjson::Value object(rapidjson::kObjectType);
    // AddMember takes the array over and leaves `sections` null, so it has to be filled before
    // this point.
    object.AddMember("df1SosCoefficients", sections, allocator);
    object.AddMember("groupDelay", rapidjson::Value(set.mGroupDelay), allocator);
    object.AddMember("impulseLength", rapidjson::Value(set.mImpulseLength), allocator);
    return object;
}

CalibrationSet SetFromJson(const rapidjson::Value& value) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    const rapidjson::Value& sections = Detail::RequireArray(FindMemberValue(object, "df1SosCoefficients"));
    CalibrationSet set;
    // The target is a fixed array, so the length is checked before the loop: a sixth element would
    // be written past its end, and a missing one would leave a zero section.
    if (sections.Size() != set.mDf1SosCoefficients.size()) {
        throw std::runtime_error("json array does not have the correct length");
    }
    for (rapidjson::SizeType index = 0; index < sections.Size(); ++index) {
        set.mDf1SosCoefficients[index] = SectionFromJson(sections[index]);
    }
    set.mGroupDelay = Detail::Int64MemberOrZero(object, "groupDelay");
    set.mImpulseLength = Detail::Int64MemberOrZero(object, "impulseLength");
    return set;
}

std::vector<CalibrationSet> SetListFromJson(const rapidjson::Value& value) {
    const rapidjson::Value& array = Detail::RequireArray(&value);
    std::vector<CalibrationSet> sets;
    sets.reserve(array.Size());
    for (const rapidjson::Value& element : array.GetArray()) {
        sets.push_back(SetFromJson(element));
    }
    return sets;
}

rapidjson::Value RangeToJson(const FullScaleVoltageRange& range, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("minimumVoltage", rapidjson::Value().SetDouble(range.mMinimumVoltage), allocator);
    object.AddMember("maximumVoltage", rapidjson::Value().SetDouble(range.mMaximumVoltage), allocator);
    return object;
}

FullScaleVoltageRange RangeFromJson(const rapidjson::Value& value) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    FullScaleVoltageRange range;
    range.mMinimumVoltage = Detail::DoubleMemberOrZero(object, "minimumVoltage");
    range.mMaximumVoltage = Detail::DoubleMemberOrZero(object, "maximumVoltage");
    return range;
}

} // namespace

rapidjson::Value CalibrationDataToJson(const Calibration& calibration, JsonAllocator& allocator) {
    rapidjson::Value ranges(rapidjson::kArrayType);
    for (const FullScaleVoltageRange& range : calibration.mFullScaleVoltageRanges) {
        ranges.PushBack(RangeToJson(range, allocator), allocator);
    }
    rapidjson::Value sets(rapidjson::kObjectType);
    for (const auto& [rate, list] : calibration.mCalibrationSets) {
        rapidjson::Value array(rapidjson::kArrayType);
        for (const CalibrationSet& set : list) {
            array.PushBack(SetToJson(set, allocator), allocator);
        }
        // The name is copied into the allocator because RateName returns a temporary. AddMember
        // does not merge equal names: 1000.0 and 1000.0000001 both print as "1000.000000" and
        // would give two members, of which the reader keeps the later.
        sets.AddMember(CopyStringToJsonValue(RateName(rate), allocator), array, allocator);
    }

    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("deviceId", CopyStringToJsonValue(calibration.mDeviceId, allocator), allocator);
    object.AddMember("fullScaleVoltageRanges", ranges, allocator);
    object.AddMember("calibrationSets", sets, allocator);
    // Leaving the member out keeps an absent value apart from a present 0 in the text.
    if (calibration.mHittiteAdcGainRegisterValue) {
        object.AddMember("hittiteAdcGainRegisterValue",
                         rapidjson::Value(static_cast<unsigned>(*calibration.mHittiteAdcGainRegisterValue)), allocator);
    }
    return object;
}

void CalibrationDataFromJson(Calibration& out, const rapidjson::Value& json) {
    const rapidjson::Value& object = Detail::RequireObject(json);
    StringFromJson(out.mDeviceId, FindMemberValue(object, "deviceId"));

    const rapidjson::Value& ranges = Detail::RequireArray(FindMemberValue(object, "fullScaleVoltageRanges"));
    // Cleared only once the array is known to be there, so a failure on the line above leaves the
    // old ranges in place.
    out.mFullScaleVoltageRanges.clear();
    for (const rapidjson::Value& range : ranges.GetArray()) {
        out.mFullScaleVoltageRanges.push_back(RangeFromJson(range));
    }

    // Sets are merged, not replaced: rates already in `out` stay unless the JSON names the same
    // rate.
    if (const rapidjson::Value* sets = FindMemberValue(object, "calibrationSets")) {
        for (const auto& member : Detail::RequireObject(*sets).GetObject()) {
            const double rate = RateFromName(member.name);
            out.mCalibrationSets.insert_or_assign(rate, SetListFromJson(member.value));
        }
    }

    if (const rapidjson::Value* gain = FindMemberValue(object, "hittiteAdcGainRegisterValue")) {
        // The value takes a detour through a signed 16-bit integer without losing bits: 65535
        // becomes -1 here and 65535 again after the cast, while 70000 keeps only 70000 - 65536 =
        // 4464.
        int16_t lowBits = 0;
        Int16FromJson(lowBits, gain);
        out.mHittiteAdcGainRegisterValue = static_cast<uint16_t>(lowBits);
    }
}

} // namespace Tervan::Graph
