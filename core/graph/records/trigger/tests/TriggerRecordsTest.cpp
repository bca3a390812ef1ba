/*
 * Tests the trigger records and their JSON converters: type ids, defaults, equality, exact JSON
 * text, round trips and refusals. Two builders supply records in which every field differs from
 * its default, so a field lost in a copy or a conversion shows up. The refusal tables take one
 * valid text, change one member through its path, and check both the kind of the exception and its
 * message. The settings are tested through the free functions as well as the converters, because
 * the digital forms differ in their outer members.
 */
#include "graph/records/trigger/AnalogTriggerResultData.h"
#include "graph/records/trigger/AnalogTriggerResultDataJsonConverter.h"
#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "graph/records/trigger/AnalogTriggerSettingsDataJson.h"
#include "graph/records/trigger/AnalogTriggerSettingsDataJsonConverter.h"
#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/trigger/DigitalTriggerResultDataJsonConverter.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/records/trigger/DigitalTriggerSettingsDataJson.h"
#include "graph/records/trigger/DigitalTriggerSettingsDataJsonConverter.h"
#include "support/RecordTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>

namespace {

using TestSupport::Compact;
using TestSupport::Kind;
using TestSupport::ExpectRefused;
using TestSupport::Mutation;
using TestSupport::Mutated;
using TestSupport::Context;
using TestSupport::Read;
using TestSupport::Write;
using TestSupport::ExpectThrows;
using TestSupport::Parse;

using namespace Tervan::Graph;
using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::JsonConverter;

using Settings = DigitalTriggerSettingsData;

// 18446744073709551615 has no exact double, so a conversion that passed ids through floating point
// would be caught.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();
// Only the value of a "triggerTime" member, to be pasted after its name in a larger text.
constexpr const char* kZeroTime = R"({"unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0})";

AnalogTriggerSettingsData MakeAnalogSettings() {
    AnalogTriggerSettingsData settings;
    settings.mId = kMaxId;
    settings.mEnabled = true;
    // Either is the last enumerator, so a writer or reader that fell back to the default
    // BelowToAbove would not pass.
    settings.mTriggerType = AnalogTriggerSettingsData::TriggerType::Either;
    settings.mAutoMode = true;
    settings.mThreshold = -1234;
    // 0.5 and 2.0 are exact in binary, so the golden text and the == comparison need no tolerance.
    settings.mHoldoffSeconds = 0.5;
    settings.mTimeoutSeconds = 2.0;
    return settings;
}

Settings MakePulseSettings() {
    Settings settings;
    settings.mId = 99;
    settings.mEnabled = true;
    Settings::Pulse pulse;
    pulse.mPulseChannel = 4;
    pulse.mPulseType = Settings::PulseType::Positive;
    // Neither width is exact in binary, so the round trips hold only if the conversion restores
    // the very same doubles.
    pulse.mDurationRange = {1e-6, 2.5e-6};
    // Channels 10 and 2 tell numeric order from textual order: the map yields 2 first, while names
    // sorted as text would put "10" first.
    pulse.mBitStatesRequiredDuringPulse = {{10, Settings::BitState_impl::High}, {2, Settings::BitState_impl::Low}};
    settings.mTrigger = pulse;
    return settings;
}

// ---- Records

TEST(TriggerRecordsTest, TypeIdsAreTheQualifiedClassNames) {
    // These names are also the "type" values in the golden texts below, so a changed string
    // changes the written JSON as well.
    EXPECT_EQ(AnalogTriggerSettingsData::GetTypeName().GetName(), "Tervan::Graph::AnalogTriggerSettingsData");
    EXPECT_EQ(AnalogTriggerResultData::GetTypeName().GetName(), "Tervan::Graph::AnalogTriggerResultData");
    EXPECT_EQ(DigitalTriggerSettingsData::GetTypeName().GetName(), "Tervan::Graph::DigitalTriggerSettingsData");
    EXPECT_EQ(DigitalTriggerResultData::GetTypeName().GetName(), "Tervan::Graph::DigitalTriggerResultData");

    // An instance must report the same id as its class; the digital records pass TypeId() to their
    // Data base for this.
    EXPECT_EQ(AnalogTriggerSettingsData().GetTypeId(), AnalogTriggerSettingsData::GetTypeName());
    EXPECT_EQ(AnalogTriggerResultData().GetTypeId(), AnalogTriggerResultData::GetTypeName());
    EXPECT_EQ(DigitalTriggerSettingsData().GetTypeId(), DigitalTriggerSettingsData::GetTypeName());
    EXPECT_EQ(DigitalTriggerResultData().GetTypeId(), DigitalTriggerResultData::GetTypeName());

    // A converter reports the id of the record it converts, not one of its own, so a record's type
    // can lead to its converter.
    EXPECT_EQ(AnalogTriggerSettingsDataJsonConverter().GetTypeId(), AnalogTriggerSettingsData::GetTypeName());
    EXPECT_EQ(AnalogTriggerResultDataJsonConverter().GetTypeId(), AnalogTriggerResultData::GetTypeName());
    EXPECT_EQ(DigitalTriggerSettingsDataJsonConverter().GetTypeId(), DigitalTriggerSettingsData::GetTypeName());
    EXPECT_EQ(DigitalTriggerResultDataJsonConverter().GetTypeId(), DigitalTriggerResultData::GetTypeName());
}

TEST(TriggerRecordsTest, DefaultsAndMemoryBytes) {
    // The defaults matter beyond construction: the readers start from a default record or
    // alternative, so an optional member that is absent keeps the value checked here.
    const AnalogTriggerSettingsData analog;
    EXPECT_EQ(analog.mId, 0u);
    EXPECT_FALSE(analog.mEnabled);
    EXPECT_EQ(analog.mTriggerType, AnalogTriggerSettingsData::TriggerType::BelowToAbove);
    EXPECT_FALSE(analog.mAutoMode);
    EXPECT_EQ(analog.mThreshold, 0);
    EXPECT_EQ(analog.mHoldoffSeconds, 0.0);
    EXPECT_EQ(analog.mTimeoutSeconds, 0.0);
    EXPECT_EQ(analog.GetMemoryBytes(), sizeof(AnalogTriggerSettingsData));

    const AnalogTriggerResultData analogResult;
    EXPECT_EQ(analogResult.mId, 0u);
    EXPECT_EQ(analogResult.mTriggerTime, GraphTime());
    EXPECT_FALSE(analogResult.mTimedOut);
    EXPECT_EQ(analogResult.GetMemoryBytes(), sizeof(AnalogTriggerResultData));

    const Settings digital;
    EXPECT_EQ(digital.mId, 0u);
    EXPECT_FALSE(digital.mEnabled);
    EXPECT_FALSE(digital.IsPulseTrigger());
    // A default variant holds its first alternative, Edge; std::get would throw if it held a
    // Pulse.
    const auto& edge = std::get<Settings::Edge>(digital.mTrigger);
    EXPECT_EQ(edge.mEdgeChannel, 0u);
    EXPECT_EQ(edge.mEdgeType, Settings::EdgeType::Falling);
    EXPECT_TRUE(edge.mBitStatesRequiredDuringEdge.empty());
    // The maps' nodes are not counted.
    EXPECT_EQ(digital.GetMemoryBytes(), sizeof(Settings));
    EXPECT_EQ(MakePulseSettings().GetMemoryBytes(), sizeof(Settings));

    // The default settings hold an Edge, so the defaults of a Pulse are checked on an object of
    // its own.
    const Settings::Pulse pulse;
    EXPECT_EQ(pulse.mPulseChannel, 0u);
    EXPECT_EQ(pulse.mPulseType, Settings::PulseType::Negative);
    EXPECT_EQ(pulse.mDurationRange.mBegin, 0.0);
    EXPECT_EQ(pulse.mDurationRange.mEnd, 0.0);
    EXPECT_TRUE(pulse.mBitStatesRequiredDuringPulse.empty());

    const DigitalTriggerResultData digitalResult;
    EXPECT_EQ(digitalResult.mId, 0u);
    EXPECT_EQ(digitalResult.mTriggerTime, GraphTime());
    EXPECT_EQ(digitalResult.GetMemoryBytes(), sizeof(DigitalTriggerResultData));
}

TEST(TriggerRecordsTest, EnumerationsHaveTheirNumbers) {
    // EnumeratorNames lists the names of the digital enumerations in the order of these numbers,
    // so the numbers and the name tables must change together.
    EXPECT_EQ(static_cast<int>(AnalogTriggerSettingsData::TriggerType::BelowToAbove), 0);
    EXPECT_EQ(static_cast<int>(AnalogTriggerSettingsData::TriggerType::AboveToBelow), 1);
    EXPECT_EQ(static_cast<int>(AnalogTriggerSettingsData::TriggerType::Either), 2);
    EXPECT_EQ(static_cast<int>(Settings::TriggerType::Edge), 0);
    EXPECT_EQ(static_cast<int>(Settings::TriggerType::Pulse), 1);
    EXPECT_EQ(static_cast<int>(Settings::EdgeType::Rising), 0);
    EXPECT_EQ(static_cast<int>(Settings::EdgeType::Falling), 1);
    EXPECT_EQ(static_cast<int>(Settings::PulseType::Negative), 0);
    EXPECT_EQ(static_cast<int>(Settings::PulseType::Positive), 1);
    EXPECT_EQ(static_cast<int>(Settings::BitState_impl::Low), 0);
    EXPECT_EQ(static_cast<int>(Settings::BitState_impl::High), 1);
    // The variant's alternatives stand in the order of the trigger type.
    EXPECT_EQ(Settings().mTrigger.index(), static_cast<size_t>(Settings::TriggerType::Edge));
    EXPECT_EQ(MakePulseSettings().mTrigger.index(), static_cast<size_t>(Settings::TriggerType::Pulse));
}

TEST(TriggerRecordsTest, EqualityComparesEveryField) {
    const AnalogTriggerSettingsData analog = MakeAnalogSettings();
    EXPECT_EQ(analog, MakeAnalogSettings());
    // Each entry changes a single field of a full record. An operator== that left this field out
    // would still report equality, and the printed index tells which one it was.
    const std::function<void(AnalogTriggerSettingsData&)> analogChanges[] = {
        [](auto& s) { s.mId = 1; },
        [](auto& s) { s.mEnabled = false; },
        [](auto& s) { s.mTriggerType = AnalogTriggerSettingsData::TriggerType::AboveToBelow; },
        [](auto& s) { s.mAutoMode = false; },
        [](auto& s) { s.mThreshold = 1234; },
        [](auto& s) { s.mHoldoffSeconds = 0.25; },
        [](auto& s) { s.mTimeoutSeconds = std::nan(""); },
    };
    for (size_t index = 0; index < std::size(analogChanges); ++index) {
        // A fresh record for each change keeps the differences from adding up, which would hide a
        // field that is not compared.
        AnalogTriggerSettingsData changed = MakeAnalogSettings();
        analogChanges[index](changed);
        EXPECT_FALSE(changed == analog) << index;
    }
    AnalogTriggerSettingsData withNan = MakeAnalogSettings();
    // NaN is unequal to itself, so a record that holds one is unequal even to itself. A round trip
    // of such a record can therefore not be checked with EXPECT_EQ.
    withNan.mHoldoffSeconds = std::nan("");
    EXPECT_FALSE(withNan == withNan);

    const Settings pulse = MakePulseSettings();
    EXPECT_EQ(pulse, MakePulseSettings());
    EXPECT_EQ(Settings(), Settings());
    // The third entry swaps the whole alternative; the ones after it alter one part of the pulse,
    // down to a changed level and an erased channel in its map.
    const std::function<void(Settings&)> digitalChanges[] = {
        [](Settings& s) { s.mId = 1; },
        [](Settings& s) { s.mEnabled = false; },
        [](Settings& s) { s.mTrigger = Settings::Edge(); },
        [](Settings& s) { std::get<Settings::Pulse>(s.mTrigger).mPulseChannel = 5; },
        [](Settings& s) { std::get<Settings::Pulse>(s.mTrigger).mPulseType = Settings::PulseType::Negative; },
        [](Settings& s) { std::get<Settings::Pulse>(s.mTrigger).mDurationRange.mEnd = 3e-6; },
        [](Settings& s) {
            // Channel 2 is already present as Low, so operator[] overwrites it: the maps keep
            // their size and differ in the level alone.
            std::get<Settings::Pulse>(s.mTrigger).mBitStatesRequiredDuringPulse[2] = Settings::BitState_impl::High;
        },
        [](Settings& s) { std::get<Settings::Pulse>(s.mTrigger).mBitStatesRequiredDuringPulse.erase(10); },
    };
    for (size_t index = 0; index < std::size(digitalChanges); ++index) {
        Settings changed = MakePulseSettings();
        digitalChanges[index](changed);
        EXPECT_FALSE(changed == pulse) << index;
    }
    // The same contents in the other alternative are still different triggers.
    Settings::Edge edge;
    edge.mEdgeType = Settings::EdgeType::Rising;
    // This record differs from the default settings only in its edge type, Rising against Falling.
    Settings withEdge;
    withEdge.mTrigger = edge;
    EXPECT_FALSE(withEdge == Settings());
    EXPECT_TRUE(edge == edge);
}

TEST(TriggerRecordsTest, CopiesAreDeep) {
    const Settings original = MakePulseSettings();
    Settings copy = original;
    // The variant copies its alternative and the alternative copies its std::map, so the two
    // records share no nodes and this change must not reach the original.
    std::get<Settings::Pulse>(copy.mTrigger).mBitStatesRequiredDuringPulse[2] = Settings::BitState_impl::High;
    EXPECT_EQ(std::get<Settings::Pulse>(original.mTrigger).mBitStatesRequiredDuringPulse.at(2),
              Settings::BitState_impl::Low);
    // The type id has to come along with the copy too, not just the fields declared in the class.
    EXPECT_EQ(copy.GetTypeId(), Settings::GetTypeName());
    EXPECT_TRUE(copy.IsPulseTrigger());
}

// ---- Analog settings

TEST(TriggerRecordsTest, AnalogSettingsGoldenJson) {
    AnalogTriggerSettingsDataJsonConverter converter;
    // The whole text is compared, so the member order and the number forms are part of the check:
    // 0 for the integer threshold, but 0.0 for the seconds.
    EXPECT_EQ(Write(converter, AnalogTriggerSettingsData()),
              R"({"id":0,"type":"Tervan::Graph::AnalogTriggerSettingsData","enabled":false,)"
              R"("triggerType":"BelowToAbove","autoMode":false,"threshold":0,"holdoffSeconds":0.0,)"
              R"("timeoutSeconds":0.0})");
    // The id must be written as an unsigned number; the same bits taken as signed would give -1.
    const std::string full = R"({"id":18446744073709551615,"type":"Tervan::Graph::AnalogTriggerSettingsData",)"
                             R"("enabled":true,"triggerType":"Either","autoMode":true,"threshold":-1234,)"
                             R"("holdoffSeconds":0.5,"timeoutSeconds":2.0})";
    EXPECT_EQ(Write(converter, MakeAnalogSettings()), full);

    rapidjson::Document document;
    // The free function and the converter must give one and the same text, "type" included. The
    // digital settings differ here, since their embedded form leaves "type" out.
    EXPECT_EQ(Compact(AnalogTriggerSettingsDataToJson(MakeAnalogSettings(), document.GetAllocator())), full);

    EXPECT_EQ(*Read<AnalogTriggerSettingsData>(converter, full), MakeAnalogSettings());
}

TEST(TriggerRecordsTest, AnalogSettingsRoundTripEveryTriggerType) {
    AnalogTriggerSettingsDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const auto type :
         {AnalogTriggerSettingsData::TriggerType::BelowToAbove, AnalogTriggerSettingsData::TriggerType::AboveToBelow,
          AnalogTriggerSettingsData::TriggerType::Either}) {
        AnalogTriggerSettingsData settings = MakeAnalogSettings();
        settings.mTriggerType = type;
        // -32768 is the lowest 16-bit value and has no positive counterpart, which makes it the
        // limit case for sign handling.
        settings.mThreshold = std::numeric_limits<int16_t>::min();
        // The document goes from the writer to the reader without the test turning it into text
        // first.
        EXPECT_EQ(*Read<AnalogTriggerSettingsData>(converter, converter.ToJson(settings, registry)), settings);
    }
}

TEST(TriggerRecordsTest, AnalogSettingsReaderTakesAnyNumberOfSecondsAndLowThresholdBits) {
    AnalogTriggerSettingsData settings;
    AnalogTriggerSettingsDataFromJson(settings, Parse(R"({"id":1,"enabled":false,"triggerType":"AboveToBelow",)"
                                                      R"("autoMode":false,"threshold":40000,"holdoffSeconds":3,)"
                                                      R"("timeoutSeconds":-1})"));
    // 40000 fits a signed 32-bit integer but not a signed 16-bit one. Its low 16 bits read as
    // 40000 - 65536 = -25536.
    EXPECT_EQ(settings.mThreshold, -25536);
    // The integers 3 and -1 are accepted where doubles are stored, and a negative timeout is not
    // refused.
    EXPECT_EQ(settings.mHoldoffSeconds, 3.0);
    EXPECT_EQ(settings.mTimeoutSeconds, -1.0);
    EXPECT_EQ(settings.mTriggerType, AnalogTriggerSettingsData::TriggerType::AboveToBelow);
}

TEST(TriggerRecordsTest, AnalogSettingsReaderRefusals) {
    // The "type" of "x" plays no part in the refusals below, since the reader does not look at
    // that member.
    const std::string valid = R"({"id":5,"type":"x","enabled":true,"triggerType":"Either","autoMode":true,)"
                              R"("threshold":-3,"holdoffSeconds":0.5,"timeoutSeconds":2.0})";
    // A null replacement stands for an absent member, and other texts take the place of the value.
    // The rest of the text stays valid, so the expected message can come only from the changed
    // member. For the threshold, 1.5 is not an integer and 2147483648 is one above the signed
    // 32-bit range.
    const Mutation cases[] = {
        {"/id", nullptr, Kind::Runtime, "json value is not an uint64_t"},
        {"/id", "-5", Kind::Runtime, "json value is not an uint64_t"},
        {"/enabled", nullptr, Kind::Runtime, "json value is not an bool"},
        {"/enabled", "\"yes\"", Kind::Runtime, "json value is not an bool"},
        {"/enabled", "1", Kind::Runtime, "json value is not an bool"},
        {"/triggerType", nullptr, Kind::Runtime, "No such value"},
        {"/triggerType", "\"either\"", Kind::Runtime, "No such value"},
        {"/triggerType", "\"Rising\"", Kind::Runtime, "No such value"},
        {"/triggerType", "2", Kind::Runtime, "json value is not a string"},
        {"/autoMode", nullptr, Kind::Runtime, "json value is not an bool"},
        {"/threshold", nullptr, Kind::Runtime, "json value is not an int16_t"},
        {"/threshold", "1.5", Kind::Runtime, "json value is not an int16_t"},
        {"/threshold", "2147483648", Kind::Runtime, "json value is not an int16_t"},
        {"/holdoffSeconds", nullptr, Kind::Runtime, "json value is not a double"},
        {"/holdoffSeconds", "\"0.5\"", Kind::Runtime, "json value is not a double"},
        {"/timeoutSeconds", nullptr, Kind::Runtime, "json value is not a double"},
    };
    AnalogTriggerSettingsDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement));
        // The converter forwards to the free reader, so both must fail alike. A new record for
        // each case keeps the members of an earlier partial read out of it.
        AnalogTriggerSettingsData settings;
        ExpectRefused([&] { AnalogTriggerSettingsDataFromJson(settings, document); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement) + " (free reader)");
    }
}

TEST(TriggerRecordsTest, AnalogSettingsReaderKeepsWhatItReadBeforeAFailure) {
    AnalogTriggerSettingsData settings;
    // 9.0 is neither the default nor the 0.5 in the text, so it shows afterwards whether the
    // holdoff was touched.
    settings.mHoldoffSeconds = 9.0;
    EXPECT_THROW(AnalogTriggerSettingsDataFromJson(
                     settings, Parse(R"({"id":5,"enabled":true,"triggerType":"Either","autoMode":true,"threshold":"x",)"
                                     R"("holdoffSeconds":0.5,"timeoutSeconds":2.0})")),
                 std::runtime_error);
    // The id, the enabled flag, the trigger type and the auto mode are read before "threshold", so
    // they already hold the new values.
    EXPECT_EQ(settings.mId, 5u);
    EXPECT_TRUE(settings.mEnabled);
    EXPECT_EQ(settings.mTriggerType, AnalogTriggerSettingsData::TriggerType::Either);
    EXPECT_TRUE(settings.mAutoMode);
    // The threshold that failed keeps its default 0. The holdoff comes after it in the read order,
    // was not reached and still holds 9.0.
    EXPECT_EQ(settings.mThreshold, 0);
    EXPECT_EQ(settings.mHoldoffSeconds, 9.0);
}

// ---- Analog and digital results

TEST(TriggerRecordsTest, ResultGoldenJsonAndRoundTrips) {
    AnalogTriggerResultData analog;
    analog.mId = 17;
    // Whole milliseconds and the fraction are separate parts here and separate members in the
    // JSON; 0.25 is exact in binary, so it prints as it stands.
    analog.mTriggerTime = GraphTime::FromParts({1700000000123, 0.25});
    analog.mTimedOut = true;
    AnalogTriggerResultDataJsonConverter analogConverter;
    // The analog result writes "type" before "id" and the digital result writes "id" first. The
    // comparison with the full text fixes both orders.
    const std::string analogGolden =
        R"({"type":"Tervan::Graph::AnalogTriggerResultData","id":17,)"
        R"("triggerTime":{"unixTimeMilliseconds":1700000000123.0,"fractionalMilliseconds":0.25}})";
    EXPECT_EQ(Write(analogConverter, analog), analogGolden);
    const auto analogRead = Read<AnalogTriggerResultData>(analogConverter, analogGolden);
    EXPECT_EQ(analogRead->mId, 17u);
    // Comparing the parts, not just the times, checks that the split into whole and fractional
    // milliseconds survives as well.
    EXPECT_EQ(analogRead->mTriggerTime.ToParts(), analog.mTriggerTime.ToParts());
    // The timeout mark is not carried.
    EXPECT_FALSE(analogRead->mTimedOut);

    DigitalTriggerResultData digital;
    digital.mId = kMaxId;
    // A time before the Unix epoch has both parts negative here, and they must come back as -3 and
    // -0.5, not as another pair with the same sum.
    digital.mTriggerTime = GraphTime::FromParts({-3, -0.5});
    DigitalTriggerResultDataJsonConverter digitalConverter;
    const std::string digitalGolden = R"({"id":18446744073709551615,"type":"Tervan::Graph::DigitalTriggerResultData",)"
                                      R"("triggerTime":{"unixTimeMilliseconds":-3.0,"fractionalMilliseconds":-0.5}})";
    EXPECT_EQ(Write(digitalConverter, digital), digitalGolden);
    const auto digitalRead = Read<DigitalTriggerResultData>(digitalConverter, digitalGolden);
    EXPECT_EQ(digitalRead->mId, kMaxId);
    EXPECT_EQ(digitalRead->mTriggerTime.ToParts(), digital.mTriggerTime.ToParts());
}

TEST(TriggerRecordsTest, AnalogResultReadsAnAbsentIdAsZero) {
    AnalogTriggerResultDataJsonConverter converter;
    // kZeroTime is a plain C string, so the first piece is made a std::string for + to join them.
    // The digital reader refuses a text without an id, as the next test shows.
    const auto read = Read<AnalogTriggerResultData>(converter, std::string(R"({"triggerTime":)") + kZeroTime + "}");
    EXPECT_EQ(read->mId, 0u);
}

TEST(TriggerRecordsTest, ResultReaderRefusals) {
    // The text has no "type", which neither result converter needs when it is called directly.
    const std::string valid = std::string(R"({"id":3,"triggerTime":)") + kZeroTime + "}";
    struct Case {
        Mutation mutation;
        bool analog;
    };
    // The flag picks the converter. An absent id is listed for the digital one alone, because the
    // analog one reads it as 0; an id of the wrong kind and an unusable time are refused by
    // either.
    const Case cases[] = {
        {{"/id", nullptr, Kind::Runtime, "json value is not an uint64_t"}, false},
        {{"/id", "\"3\"", Kind::Runtime, "json value is not an uint64_t"}, false},
        {{"/id", "\"3\"", Kind::Runtime, "json value is not an uint64_t"}, true},
        {{"/id", "-3", Kind::Runtime, "json value is not an uint64_t"}, true},
        {{"/triggerTime", nullptr, Kind::SchemaInvalid, "json schema invalid"}, false},
        {{"/triggerTime", nullptr, Kind::SchemaInvalid, "json schema invalid"}, true},
        {{"/triggerTime", "\"now\"", Kind::SchemaInvalid, "json schema invalid"}, false},
        {{"/triggerTime", "[]", Kind::SchemaInvalid, "json schema invalid"}, true},
    };
    AnalogTriggerResultDataJsonConverter analog;
    DigitalTriggerResultDataJsonConverter digital;
    const ConverterRegistry registry;
    for (const Case& entry : cases) {
        const Mutation& mutation = entry.mutation;
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        // The cast gives the conditional operator a common type, JsonConverter&; the two converter
        // classes alone have no conversion between them.
        JsonConverter& converter = entry.analog ? static_cast<JsonConverter&>(analog) : digital;
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement) + (entry.analog ? " (analog)" : " (digital)"));
    }
    for (JsonConverter* converter : {static_cast<JsonConverter*>(&analog), static_cast<JsonConverter*>(&digital)}) {
        // An array is valid JSON, so parsing succeeds and it is the converter's own check for an
        // object that has to throw.
        ExpectRefused([&] { converter->FromJson(Parse("[]"), registry); }, Kind::SchemaInvalid, "json schema invalid",
                      "not an object");
    }
}

// ---- Digital settings

TEST(TriggerRecordsTest, DefaultDigitalSettingsGoldenJson) {
    DigitalTriggerSettingsDataJsonConverter converter;
    // "type" comes first in this form, and an empty bit-state map is written as {} instead of
    // being left out.
    EXPECT_EQ(Write(converter, Settings()),
              R"({"type":"Tervan::Graph::DigitalTriggerSettingsData","id":0,"enabled":false,"trigger":)"
              R"({"triggerType":"Edge","edgeChannel":0,"edgeType":"Falling","bitStatesRequiredDuringEdge":{}}})");
    rapidjson::Document document;
    EXPECT_EQ(Compact(DigitalTriggerSettingsDataToJson(Settings(), document.GetAllocator())),
              R"({"id":0,"enabled":false,"trigger":)"
              R"({"triggerType":"Edge","edgeChannel":0,"edgeType":"Falling","bitStatesRequiredDuringEdge":{}}})");
}

TEST(TriggerRecordsTest, PulseSettingsGoldenJsonWritesChannelsInNumericOrder) {
    // This is the common tail of both forms, with the brace that closes the outer object. The
    // widths print as plain decimals without an exponent, and channel 2 stands before channel 10
    // although the builder lists them the other way round.
    const std::string trigger =
        R"("trigger":{"triggerType":"Pulse","pulseChannel":4,"pulseType":"Positive",)"
        R"("durationRange":{"begin":0.000001,"end":0.0000025},"bitStatesRequiredDuringPulse":{"2":"Low","10":"High"}}})";
    DigitalTriggerSettingsDataJsonConverter converter;
    EXPECT_EQ(Write(converter, MakePulseSettings()),
              R"({"type":"Tervan::Graph::DigitalTriggerSettingsData","id":99,"enabled":true,)" + trigger);
    rapidjson::Document document;
    // Only the start of the text differs from the converter's: the embedded form has no "type".
    EXPECT_EQ(Compact(DigitalTriggerSettingsDataToJson(MakePulseSettings(), document.GetAllocator())),
              R"({"id":99,"enabled":true,)" + trigger);
}

TEST(TriggerRecordsTest, DigitalSettingsRoundTripInBothForms) {
    Settings edge;
    edge.mId = kMaxId;
    edge.mEnabled = true;
    Settings::Edge edgeTrigger;
    // 4294967295 is the largest channel number and would become -1 in a signed 32-bit integer. It
    // is used as a JSON number here and as a member name in the bit states below.
    edgeTrigger.mEdgeChannel = std::numeric_limits<uint32_t>::max();
    edgeTrigger.mEdgeType = Settings::EdgeType::Rising;
    edgeTrigger.mBitStatesRequiredDuringEdge = {{0, Settings::BitState_impl::High},
                                                {std::numeric_limits<uint32_t>::max(), Settings::BitState_impl::Low}};
    edge.mTrigger = edgeTrigger;

    DigitalTriggerSettingsDataJsonConverter converter;
    const ConverterRegistry registry;
    // The three records cover an edge with bit states, a pulse with a range and bit states, and
    // the default edge with an empty map.
    for (const Settings& settings : {edge, MakePulseSettings(), Settings()}) {
        EXPECT_EQ(*Read<Settings>(converter, converter.ToJson(settings, registry)), settings);

        rapidjson::Document document;
        // The value can refer to memory owned by the document's allocator, so the document must
        // outlive it; each pass uses a new one.
        const rapidjson::Value value = DigitalTriggerSettingsDataToJson(settings, document.GetAllocator());
        Settings read;
        DigitalTriggerSettingsDataFromJson(read, value);
        EXPECT_EQ(read, settings);
    }
}

TEST(TriggerRecordsTest, ConverterReadsIdAndEnabledLeniently) {
    // The trigger has no bit states, so each case also reads an edge whose optional member is
    // absent.
    const std::string trigger = R"("trigger":{"triggerType":"Edge","edgeChannel":1,"edgeType":"Rising"})";
    DigitalTriggerSettingsDataJsonConverter converter;
    struct Case {
        std::string members;
        uint64_t id;
        bool enabled;
    };
    // Each member list ends with a comma because the trigger text follows it directly. The row
    // without an id expects 0, and the flags that are not the JSON value true expect disabled
    // instead of an exception.
    const Case cases[] = {
        {R"("id":4,"enabled":true,)", 4, true},   {R"("id":4,"enabled":false,)", 4, false},
        {R"("id":4,"enabled":"yes",)", 4, false}, {R"("id":4,"enabled":1,)", 4, false},
        {R"("id":4,"enabled":null,)", 4, false},  {R"("id":4,)", 4, false},
        {R"("enabled":true,)", 0, true},
    };
    for (const Case& entry : cases) {
        const auto read = Read<Settings>(converter, "{" + entry.members + trigger + "}");
        EXPECT_EQ(read->mId, entry.id) << entry.members;
        EXPECT_EQ(read->mEnabled, entry.enabled) << entry.members;
        // The trigger must be read in every case, whatever was found for the two members before
        // it.
        EXPECT_EQ(std::get<Settings::Edge>(read->mTrigger).mEdgeType, Settings::EdgeType::Rising);
    }
    // The embedded form requires both.
    Settings settings;
    // The converter read "enabled":"yes" as disabled above; here the strict boolean reader throws
    // for the same value.
    ExpectRefused(
        [&] { DigitalTriggerSettingsDataFromJson(settings, Parse(R"({"id":4,"enabled":"yes",)" + trigger + "}")); },
        Kind::Runtime, "json value is not an bool", "enabled yes");
    ExpectRefused([&] { DigitalTriggerSettingsDataFromJson(settings, Parse(R"({"enabled":true,)" + trigger + "}")); },
                  Kind::Runtime, "json value is not an uint64_t", "id missing");
    // The converter still refuses an id of another kind.
    ExpectRefused([&] { Read<Settings>(converter, R"({"id":"4",)" + trigger + "}"); }, Kind::Runtime,
                  "json value is not an uint64_t", "id string");
}

TEST(TriggerRecordsTest, DigitalSettingsReaderDefaultsAndIgnoredMembers) {
    DigitalTriggerSettingsDataJsonConverter converter;
    // No "durationRange": 0.0 to 0.0; members of the edge alternative are ignored.
    const auto noRange = Read<Settings>(
        converter, R"({"trigger":{"triggerType":"Pulse","pulseChannel":2,"pulseType":"Negative","edgeChannel":"x"}})");
    // ASSERT stops the test here, since std::get below would throw on an Edge and hide the real
    // reason.
    ASSERT_TRUE(noRange->IsPulseTrigger());
    const auto& pulse = std::get<Settings::Pulse>(noRange->mTrigger);
    EXPECT_EQ(pulse.mPulseChannel, 2u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(pulse.mDurationRange, (Settings::DurationRange{0.0, 0.0}));
    EXPECT_TRUE(pulse.mBitStatesRequiredDuringPulse.empty());

    const auto beginOnly = Read<Settings>(
        converter,
        R"({"trigger":{"triggerType":"Pulse","pulseChannel":2,"pulseType":"Negative","durationRange":{"begin":1}}})");
    // The absent end stays 0.0, which puts it before the begin of 1.0. The reader accepts this, as
    // it does not compare the two.
    EXPECT_EQ(std::get<Settings::Pulse>(beginOnly->mTrigger).mDurationRange, (Settings::DurationRange{1.0, 0.0}));

    // A channel named twice keeps its last value; names follow the stoul rules.
    const auto twice = Read<Settings>(
        converter, R"({"trigger":{"triggerType":"Edge","edgeChannel":0,"edgeType":"Falling",)"
                   R"("bitStatesRequiredDuringEdge":{"3":"High","3":"Low"," 7":"High","8x":"Low","-1":"High"},)"
                   R"("pulseType":"nonsense"}})");
    const auto& bitStates = std::get<Settings::Edge>(twice->mTrigger).mBitStatesRequiredDuringEdge;
    // "3" appears as High and then as Low, and Low stays. The space in " 7" is skipped, "8x" stops
    // after the digit, and "-1" wraps to the largest unsigned long, whose low 32 bits are
    // 4294967295.
    const Settings::BitStateMap expected = {{3, Settings::BitState_impl::Low},
                                            {7, Settings::BitState_impl::High},
                                            {8, Settings::BitState_impl::Low},
                                            {4294967295u, Settings::BitState_impl::High}};
    EXPECT_EQ(bitStates, expected);
}

TEST(TriggerRecordsTest, DigitalSettingsReaderRefusals) {
    // The valid text carries the members of both alternatives, so a reader that picked the edge
    // would find all it needs and would miss the faults set in the pulse members.
    const std::string valid =
        R"({"id":1,"enabled":true,"trigger":{"triggerType":"Pulse","pulseChannel":4,"pulseType":"Positive",)"
        R"("durationRange":{"begin":1e-6,"end":2e-6},"bitStatesRequiredDuringPulse":{"2":"Low"},)"
        R"("edgeChannel":3,"edgeType":"Rising","bitStatesRequiredDuringEdge":{"5":"High"}}})";
    // 4294967296 is one above the uint32_t range. An explicit null for "end" is refused, while an
    // absent "end" would read as 0.0. In the last two cases the channel name is at fault and not
    // its value: "x" has no digits, and 99999999999999999999 is too large even for a 64-bit
    // unsigned long.
    const Mutation cases[] = {
        {"/trigger", nullptr, Kind::Runtime, "No such value"},
        {"/trigger", "5", Kind::SchemaInvalid, "json schema invalid"},
        {"/trigger", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/trigger/triggerType", nullptr, Kind::Runtime, "No such value"},
        {"/trigger/triggerType", "\"pulse\"", Kind::Runtime, "No such value"},
        {"/trigger/triggerType", "1", Kind::Runtime, "json value is not a string"},
        {"/trigger/pulseChannel", nullptr, Kind::Runtime, "json value is not a uint32_t"},
        {"/trigger/pulseChannel", "-1", Kind::Runtime, "json value is not a uint32_t"},
        {"/trigger/pulseChannel", "4294967296", Kind::Runtime, "json value is not a uint32_t"},
        {"/trigger/pulseType", nullptr, Kind::Runtime, "No such value"},
        {"/trigger/pulseType", "\"Rising\"", Kind::Runtime, "No such value"},
        {"/trigger/pulseType", "true", Kind::Runtime, "json value is not a string"},
        {"/trigger/durationRange", "[1,2]", Kind::SchemaInvalid, "json schema invalid"},
        {"/trigger/durationRange/begin", "\"1\"", Kind::Runtime, "json value is not a double"},
        {"/trigger/durationRange/end", "null", Kind::Runtime, "json value is not a double"},
        {"/trigger/bitStatesRequiredDuringPulse", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/trigger/bitStatesRequiredDuringPulse/2", "\"low\"", Kind::Runtime, "No such value"},
        {"/trigger/bitStatesRequiredDuringPulse/2", "0", Kind::Runtime, "json value is not a string"},
        {"/trigger/bitStatesRequiredDuringPulse/x", "\"Low\"", Kind::InvalidArgument, "stoul"},
        {"/trigger/bitStatesRequiredDuringPulse/99999999999999999999", "\"Low\"", Kind::OutOfRange, "stoul"},
    };
    DigitalTriggerSettingsDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        const std::string context = Context(mutation.pointer, mutation.replacement);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message, context);
        Settings settings;
        // The two readers differ only in how they treat "id" and "enabled", which are valid here,
        // so they must refuse the same trigger with the same message.
        ExpectRefused([&] { DigitalTriggerSettingsDataFromJson(settings, document); }, mutation.kind, mutation.message,
                      context + " (free reader)");
    }
    // A bare number parses as a document too, and is refused before a member is looked up.
    ExpectRefused([&] { converter.FromJson(Parse("7"), registry); }, Kind::SchemaInvalid, "json schema invalid",
                  "not an object");
}

TEST(TriggerRecordsTest, EdgeReaderRefusals) {
    // "pulseChannel" and "durationRange" have wrong kinds on purpose of the last check below; the
    // edge reader does not look them up, so they do not change the expected messages.
    const std::string valid =
        R"({"id":1,"enabled":true,"trigger":{"triggerType":"Edge","edgeChannel":3,"edgeType":"Rising",)"
        R"("bitStatesRequiredDuringEdge":{"5":"High"},"pulseChannel":"x","durationRange":7}})";
    // 1.0 is refused although its value is whole, because a JSON number with a decimal point is
    // parsed as a double and not as an integer.
    const Mutation cases[] = {
        {"/trigger/edgeType", "\"rising\"", Kind::Runtime, "No such value"},
        {"/trigger/edgeType", nullptr, Kind::Runtime, "No such value"},
        {"/trigger/edgeType", "0", Kind::Runtime, "json value is not a string"},
        {"/trigger/edgeChannel", nullptr, Kind::Runtime, "json value is not a uint32_t"},
        {"/trigger/edgeChannel", "1.0", Kind::Runtime, "json value is not a uint32_t"},
        {"/trigger/bitStatesRequiredDuringEdge", "true", Kind::SchemaInvalid, "json schema invalid"},
        {"/trigger/bitStatesRequiredDuringEdge/5", "\"Middle\"", Kind::Runtime, "No such value"},
    };
    DigitalTriggerSettingsDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement));
    }
    // The valid form reads despite the pulse members of the wrong kinds.
    EXPECT_FALSE(Read<Settings>(converter, valid)->IsPulseTrigger());
}

TEST(TriggerRecordsTest, FailedTriggerReadLeavesTheEarlierTrigger) {
    Settings settings = MakePulseSettings();
    // A separate copy keeps the earlier trigger for the comparison after the failed read.
    const Settings before = settings;
    ExpectRefused(
        [&] {
            // Channel 1 reads well and channel 2 fails on "Up", so the new edge is already partly
            // filled when the exception discards it.
            DigitalTriggerSettingsDataFromJson(
                settings, Parse(R"({"id":5,"enabled":false,"trigger":{"triggerType":"Edge","edgeChannel":1,)"
                                R"("edgeType":"Falling","bitStatesRequiredDuringEdge":{"1":"Low","2":"Up"}}})"));
        },
        Kind::Runtime, "No such value", "bad bit state");
    // The id and the flag were stored before the trigger was read, so the record now mixes new
    // values with the old pulse. A caller that needs all or nothing has to read into a separate
    // record first.
    EXPECT_EQ(settings.mId, 5u);
    EXPECT_FALSE(settings.mEnabled);
    EXPECT_EQ(settings.mTrigger, before.mTrigger);

    // A complete read replaces the trigger and its map, keeping nothing of the old one.
    DigitalTriggerSettingsDataFromJson(
        settings, Parse(R"({"id":6,"enabled":true,"trigger":{"triggerType":"Pulse","pulseChannel":1,)"
                        R"("pulseType":"Negative","bitStatesRequiredDuringPulse":{"3":"High"}}})"));
    const auto& pulse = std::get<Settings::Pulse>(settings.mTrigger);
    // Channels 2 and 10 of the earlier pulse are gone, because the new alternative started from an
    // empty map and was not merged into the old one.
    EXPECT_EQ(pulse.mBitStatesRequiredDuringPulse, (Settings::BitStateMap{{3, Settings::BitState_impl::High}}));
    // The text has no range, so the widths become 0.0 to 0.0 and do not keep the earlier 1e-6 to
    // 2.5e-6.
    EXPECT_EQ(pulse.mDurationRange, (Settings::DurationRange{0.0, 0.0}));
}

TEST(TriggerRecordsTest, WritersRefuseValuesOutsideTheEnumerations) {
    AnalogTriggerSettingsData analog;
    // 3 is one past Either. An enum class has a fixed underlying type, so it can hold a number
    // without an enumerator, and the writer must not invent a name for it.
    analog.mTriggerType = static_cast<AnalogTriggerSettingsData::TriggerType>(3);
    rapidjson::Document document;
    ExpectRefused([&] { AnalogTriggerSettingsDataToJson(analog, document.GetAllocator()); }, Kind::Runtime,
                  "No such string", "analog trigger type 3");

    Settings edge;
    // std::get returns a reference, so this changes the edge inside the default settings.
    std::get<Settings::Edge>(edge.mTrigger).mEdgeType = static_cast<Settings::EdgeType>(2);
    Settings pulseType = MakePulseSettings();
    // -1 covers the lower side of the range; the other cases lie one above the last enumerator.
    std::get<Settings::Pulse>(pulseType.mTrigger).mPulseType = static_cast<Settings::PulseType>(-1);
    Settings bitState = MakePulseSettings();
    // operator[] adds channel 1 to the pulse. As the smallest key it comes first, before the valid
    // states of channels 2 and 10.
    std::get<Settings::Pulse>(bitState.mTrigger).mBitStatesRequiredDuringPulse[1] = static_cast<Settings::BitState>(2);
    DigitalTriggerSettingsDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Settings* settings : {&edge, &pulseType, &bitState}) {
        ExpectRefused([&] { converter.ToJson(*settings, registry); }, Kind::Runtime, "No such string", "converter");
        ExpectRefused([&] { DigitalTriggerSettingsDataToJson(*settings, document.GetAllocator()); }, Kind::Runtime,
                      "No such string", "embedded form");
    }
}

TEST(TriggerRecordsTest, WritersRefuseRecordsOfAnotherClass) {
    const ConverterRegistry registry;
    AnalogTriggerSettingsDataJsonConverter analogSettings;
    AnalogTriggerResultDataJsonConverter analogResult;
    DigitalTriggerSettingsDataJsonConverter digitalSettings;
    DigitalTriggerResultDataJsonConverter digitalResult;
    // Each record goes to the converter of another class. The reference form of dynamic_cast
    // reports the mismatch by throwing, where the pointer form would give null.
    EXPECT_THROW(analogSettings.ToJson(AnalogTriggerResultData(), registry), std::bad_cast);
    EXPECT_THROW(analogResult.ToJson(DigitalTriggerResultData(), registry), std::bad_cast);
    EXPECT_THROW(digitalSettings.ToJson(AnalogTriggerSettingsData(), registry), std::bad_cast);
    EXPECT_THROW(digitalResult.ToJson(AnalogTriggerResultData(), registry), std::bad_cast);
}

TEST(TriggerRecordsTest, RecordsTravelThroughARegistryAsText) {
    ConverterRegistry registry;
    // The test keeps no pointer to the converters, so the registry has to hold them for as long as
    // it is used.
    registry.AddConverter(std::make_unique<AnalogTriggerSettingsDataJsonConverter>());
    registry.AddConverter(std::make_unique<AnalogTriggerResultDataJsonConverter>());
    registry.AddConverter(std::make_unique<DigitalTriggerSettingsDataJsonConverter>());
    registry.AddConverter(std::make_unique<DigitalTriggerResultDataJsonConverter>());

    // The reading call is given text and no class, so "type" in that text is what can lead to the
    // right converter.
    const auto analog = registry.FromJson(Compact(registry.ToJson(MakeAnalogSettings())));
    // ASSERT_NE ends the test if the class is wrong, so the pointer dereferenced in the next line
    // cannot be null.
    ASSERT_NE(dynamic_cast<const AnalogTriggerSettingsData*>(analog.get()), nullptr);
    EXPECT_EQ(*dynamic_cast<const AnalogTriggerSettingsData*>(analog.get()), MakeAnalogSettings());

    // On this path the widths 1e-6 and 2.5e-6 pass through text and must still compare equal with
    // ==.
    const auto digital = registry.FromJson(Compact(registry.ToJson(MakePulseSettings())));
    ASSERT_NE(dynamic_cast<const Settings*>(digital.get()), nullptr);
    EXPECT_EQ(*dynamic_cast<const Settings*>(digital.get()), MakePulseSettings());

    DigitalTriggerResultData result;
    // The time keeps its default, so the result is told apart from a default record by its id.
    result.mId = 8;
    const auto read = registry.FromJson(Compact(registry.ToJson(result)));
    ASSERT_NE(dynamic_cast<const DigitalTriggerResultData*>(read.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const DigitalTriggerResultData*>(read.get())->mId, 8u);
}

} // namespace
