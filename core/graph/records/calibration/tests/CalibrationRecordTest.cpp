/*
 * Checks the calibration types from their values in memory to their JSON text and back. Small
 * helpers build a varied Calibration, write it as compact text and read it again, and the tests
 * compare the outcome with the original, with fixed text or with an expected exception. The table
 * of refusals starts from one valid document and changes a single place per case, so a failure can
 * be traced to that change. The JSON string constants are built from one another and must keep
 * their order.
 */
#include "graph/records/calibration/Calibration.h"
#include "graph/records/calibration/CalibrationData.h"
#include "graph/records/calibration/CalibrationDataJson.h"
#include "graph/records/calibration/CalibrationDataJsonConverter.h"
#include "graph/records/calibration/CalibrationSet.h"
#include "graph/records/calibration/Df1SosCoefficients.h"
#include "graph/records/calibration/FullScaleVoltageRange.h"
#include "graph/records/calibration/SecondOrderSection.h"
#include "support/RecordTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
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
#include <vector>

namespace {

using TestSupport::Compact;
using TestSupport::Kind;
using TestSupport::ExpectRefused;
using TestSupport::Mutation;
using TestSupport::Mutated;
using TestSupport::Context;
using TestSupport::ExpectThrows;
using TestSupport::Parse;

using namespace Tervan::Graph;
using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;

// The calibration member read from JSON text.
Calibration ReadCalibration(const std::string& text) {
    // Reading starts from a default Calibration, so an absent gain value comes back as a present
    // 0. Tests that need another starting state call CalibrationDataFromJson themselves.
    Calibration calibration;
    CalibrationDataFromJson(calibration, Parse(text));
    return calibration;
}

std::string WriteCalibration(const Calibration& calibration) {
    // The document is here only for its allocator, which has to live until Compact has turned the
    // value into text.
    rapidjson::Document document;
    return Compact(CalibrationDataToJson(calibration, document.GetAllocator()));
}

// A set whose 25 coefficients are first, first + 1, ... in member order.
CalibrationSet CountingSet(double first, int64_t groupDelay, int64_t impulseLength) {
    CalibrationSet set;
    double next = first;
    for (SecondOrderSection& section : set.mDf1SosCoefficients) {
        // With first = 0, section 2 gets 10 to 14 and its mA1 gets 13, so two swapped members or a
        // skipped one show up as wrong numbers.
        for (double* coefficient : {&section.mB0, &section.mB1, &section.mB2, &section.mA1, &section.mA2}) {
            *coefficient = next;
            next += 1.0;
        }
    }
    set.mGroupDelay = groupDelay;
    set.mImpulseLength = impulseLength;
    return set;
}

// Builds a calibration from values that are easy to lose: negative numbers, 64-bit extremes, a
// rate without sets and the largest gain value. Its rates need no more than six decimals,
// otherwise the round trip could not give them back. The equality test changes entries by their
// rate and index, so it depends on the keys and list lengths chosen here.
Calibration MakeCalibration() {
    Calibration calibration;
    calibration.mDeviceId = "0123456789abcdef";
    calibration.mFullScaleVoltageRanges = {{-10.0, 10.0}, {-0.5, 2.5}};
    calibration.mCalibrationSets[50e6] = {CountingSet(0.5, 12, 340), CountingSet(-100.25, -1, 0)};
    // Starting at 1e-9 gives coefficients such as 1.000000001, which compare equal after a round
    // trip only if the text carries enough digits.
    calibration.mCalibrationSets[1.5625e6] = {
        CountingSet(1e-9, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())};
    // An empty list is not the same as a missing rate; the key itself has to survive.
    calibration.mCalibrationSets[3.125e6] = {};
    // 65535 is beyond the signed 16-bit range, so it shows that the reader's signed step loses
    // nothing.
    calibration.mHittiteAdcGainRegisterValue = 65535;
    return calibration;
}

// One section object and a set object with five of them.
const std::string kSection = R"({"b0":1.0,"b1":2.0,"b2":3.0,"a1":4.0,"a2":5.0})";
// Five copies, the one length the reader accepts.
const std::string kSections = "[" + kSection + "," + kSection + "," + kSection + "," + kSection + "," + kSection + "]";
// The delay 7 and the length 70 differ, so exchanging the two members would be noticed.
const std::string kSet = R"({"df1SosCoefficients":)" + kSections + R"(,"groupDelay":7,"impulseLength":70})";

// ---- Record and values

TEST(CalibrationRecordTest, TypeIdAndMemoryBytes) {
    EXPECT_EQ(CalibrationData::GetTypeName().GetName(), "Tervan::Graph::CalibrationData");
    EXPECT_EQ(CalibrationData().GetTypeId(), CalibrationData::GetTypeName());
    EXPECT_EQ(CalibrationDataJsonConverter().GetTypeId(), CalibrationData::GetTypeName());

    CalibrationData record;
    EXPECT_EQ(record.GetMemoryBytes(), sizeof(CalibrationData));
    record.mCalibration = MakeCalibration();
    // The strings, ranges and sets now held use memory of their own, yet the figure stays the
    // same, which pins down that contents are not counted.
    EXPECT_EQ(record.GetMemoryBytes(), sizeof(CalibrationData));
}

TEST(CalibrationRecordTest, DefaultsHoldAPresentZeroGainValue) {
    const Calibration calibration;
    EXPECT_TRUE(calibration.mDeviceId.empty());
    EXPECT_TRUE(calibration.mFullScaleVoltageRanges.empty());
    EXPECT_TRUE(calibration.mCalibrationSets.empty());
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(calibration.mHittiteAdcGainRegisterValue.has_value());
    EXPECT_EQ(*calibration.mHittiteAdcGainRegisterValue, 0);

    const CalibrationSet set;
    for (const SecondOrderSection& section : set.mDf1SosCoefficients) {
        EXPECT_EQ(section, SecondOrderSection{});
    }
    EXPECT_EQ(set.mGroupDelay, 0);
    EXPECT_EQ(set.mImpulseLength, 0);
    EXPECT_EQ(FullScaleVoltageRange().mMinimumVoltage, 0.0);
    EXPECT_EQ(FullScaleVoltageRange().mMaximumVoltage, 0.0);
}

TEST(CalibrationRecordTest, CoefficientsAreFiveRowsOfFiveDoubles) {
    const CalibrationSet set = CountingSet(0.0, 0, 0);
    // Views the five sections as one run of 25 doubles, the layout a plain copy into a coefficient
    // matrix needs. Index 13 is section 2, a1, since 13 = 2 * 5 + 3. Reordering the members of
    // SecondOrderSection would leave its size unchanged but fail here.
    const auto* matrix = reinterpret_cast<const double*>(set.mDf1SosCoefficients.data());
    for (int index = 0; index < 25; ++index) {
        EXPECT_EQ(matrix[index], static_cast<double>(index)) << index;
    }
}

TEST(CalibrationRecordTest, SetFromAMatrixDropsA0WithoutDividing) {
    // The a0 column holds 4, 10 and 16 rather than 1, so dividing by it would be visible: row 0
    // would start with 0.25 instead of 1.
    const std::vector<std::vector<double>> threeRows = {
        {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18}};
    const CalibrationSet set(threeRows, 42, -42);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(set.mDf1SosCoefficients[0], (SecondOrderSection{1, 2, 3, 5, 6}));
    EXPECT_EQ(set.mDf1SosCoefficients[1], (SecondOrderSection{7, 8, 9, 11, 12}));
    EXPECT_EQ(set.mDf1SosCoefficients[2], (SecondOrderSection{13, 14, 15, 17, 18}));
    // Three rows were given, so sections 3 and 4 keep their zero defaults.
    EXPECT_EQ(set.mDf1SosCoefficients[3], SecondOrderSection{});
    EXPECT_EQ(set.mDf1SosCoefficients[4], SecondOrderSection{});
    EXPECT_EQ(set.mGroupDelay, 42);
    // The constructor checks neither number, so a negative length is stored as it is.
    EXPECT_EQ(set.mImpulseLength, -42);

    const std::vector<std::vector<double>> none;
    EXPECT_EQ(CalibrationSet(none, 1, 2), (CalibrationSet(std::vector<std::vector<double>>(), 1, 2)));
    // A matrix without rows is accepted and leaves the coefficients at zero, the same as default
    // construction.
    EXPECT_EQ(CalibrationSet(none, 0, 0), CalibrationSet());
}

TEST(CalibrationRecordTest, SetFromAMatrixRefusesASixthRowAndShortRows) {
    const std::vector<double> row = {1, 2, 3, 4, 5, 6};
    // Five rows are the upper limit. That they pass shows it is the number of rows, not their
    // contents, that throws on the next line.
    EXPECT_NO_THROW(CalibrationSet(std::vector<std::vector<double>>(5, row), 0, 0));
    EXPECT_THROW(CalibrationSet(std::vector<std::vector<double>>(6, row), 0, 0), std::out_of_range);
    // A row without its a2 would otherwise be read past its end.
    EXPECT_THROW(CalibrationSet({{1, 2, 3, 4, 5}}, 0, 0), std::out_of_range);
}

TEST(CalibrationRecordTest, EqualityComparesEveryMember) {
    const Calibration calibration = MakeCalibration();
    EXPECT_EQ(calibration, MakeCalibration());
    EXPECT_EQ(Calibration(), Calibration());

    // Each entry makes one difference, at depths from the device id down to a single coefficient,
    // so a member left out of the comparison would be found by its own entry.
    const std::function<void(Calibration&)> changes[] = {
        [](Calibration& c) { c.mDeviceId += "x"; },
        [](Calibration& c) { c.mFullScaleVoltageRanges[1].mMaximumVoltage = 2.0; },
        [](Calibration& c) { c.mFullScaleVoltageRanges.pop_back(); },
        [](Calibration& c) { c.mCalibrationSets.erase(3.125e6); },
        [](Calibration& c) { c.mCalibrationSets[3.125e6].push_back(CalibrationSet()); },
        [](Calibration& c) { c.mCalibrationSets[50e6][1].mDf1SosCoefficients[4].mA2 = 0.0; },
        [](Calibration& c) { c.mCalibrationSets[50e6][1].mGroupDelay = 2; },
        [](Calibration& c) { c.mCalibrationSets[50e6][0].mImpulseLength = 2; },
        [](Calibration& c) {
            // A map key cannot be changed in place, so the node is taken out, given the new key
            // and put back. Only the rate differs afterwards: 3.0e6 still sorts between 1.5625e6
            // and 50e6, and the list is untouched.
            auto node = c.mCalibrationSets.extract(3.125e6);
            node.key() = 3.0e6;
            c.mCalibrationSets.insert(std::move(node));
        },
        [](Calibration& c) { c.mHittiteAdcGainRegisterValue = 1; },
        [](Calibration& c) { c.mHittiteAdcGainRegisterValue.reset(); },
    };
    for (size_t index = 0; index < std::size(changes); ++index) {
        // A fresh copy for each change keeps the changes from adding up; otherwise an earlier
        // difference would hide a later one that goes unnoticed.
        Calibration changed = MakeCalibration();
        changes[index](changed);
        EXPECT_FALSE(changed == calibration) << index;
    }

    // Absent differs from present with 0.
    Calibration absent;
    absent.mHittiteAdcGainRegisterValue.reset();
    EXPECT_FALSE(absent == Calibration());
    Calibration alsoAbsent;
    alsoAbsent.mHittiteAdcGainRegisterValue.reset();
    EXPECT_TRUE(absent == alsoAbsent);

    // A NaN never compares equal, not even with itself.
    SecondOrderSection section;
    section.mB1 = std::nan("");
    EXPECT_FALSE(section == section);
    const FullScaleVoltageRange range{std::nan(""), 1.0};
    EXPECT_FALSE(range == range);
    Calibration withNan = MakeCalibration();
    withNan.mCalibrationSets[50e6][0].mDf1SosCoefficients[2].mB0 = std::nan("");
    // One NaN deep inside a set makes the whole calibration unequal to itself, so a round trip
    // cannot be checked with == on data that contains one.
    EXPECT_FALSE(withNan == withNan);
}

// ---- JSON form

TEST(CalibrationRecordTest, DefaultRecordGoldenJson) {
    CalibrationDataJsonConverter converter;
    const ConverterRegistry registry;
    // The comparison is on text, which fixes the order of the members as well as the explicit 0
    // for a default gain value.
    EXPECT_EQ(Compact(converter.ToJson(CalibrationData(), registry)),
              R"({"type":"Tervan::Graph::CalibrationData","calibration":{"deviceId":"","fullScaleVoltageRanges":[],)"
              R"("calibrationSets":{},"hittiteAdcGainRegisterValue":0}})");
}

TEST(CalibrationRecordTest, CalibrationGoldenJson) {
    Calibration calibration;
    calibration.mDeviceId = "dev-1";
    calibration.mFullScaleVoltageRanges = {{-10.0, 10.0}};
    calibration.mCalibrationSets[50e6] = {CountingSet(0.0, 12, -340)};
    // Added after 50e6 but expected first in the text, because the map sorts by rate and not by
    // insertion.
    calibration.mCalibrationSets[1000.5] = {};
    calibration.mHittiteAdcGainRegisterValue.reset();

    std::string sections;
    for (int section = 0; section < 5; ++section) {
        // Computes the coefficient that CountingSet(0.0, ...) put there: section 2 with offset 3
        // gives 2 * 5 + 3, written "13.0". The ".0" is how the writer marks a whole double; the
        // delay and the length are integers and have none.
        const auto number = [&](int offset) { return std::to_string(section * 5 + offset) + ".0"; };
        // The comma goes in front of each section but the first, so the list has no trailing
        // comma.
        sections += std::string(section == 0 ? "" : ",") + R"({"b0":)" + number(0) + R"(,"b1":)" + number(1) +
                    R"(,"b2":)" + number(2) + R"(,"a1":)" + number(3) + R"(,"a2":)" + number(4) + "}";
    }
    // Ascending rates, named with six decimals; no gain value when it is absent.
    EXPECT_EQ(WriteCalibration(calibration),
              R"({"deviceId":"dev-1","fullScaleVoltageRanges":[{"minimumVoltage":-10.0,"maximumVoltage":10.0}],)"
              R"("calibrationSets":{"1000.500000":[],"50000000.000000":[{"df1SosCoefficients":[)" +
                  sections + R"(],"groupDelay":12,"impulseLength":-340}]}})");
}

TEST(CalibrationRecordTest, CalibrationRoundTrips) {
    const Calibration calibration = MakeCalibration();
    EXPECT_EQ(ReadCalibration(WriteCalibration(calibration)), calibration);

    CalibrationData record;
    record.mCalibration = calibration;
    ConverterRegistry registry;
    // The second trip goes through a registry and through text, so the wrapping object made by the
    // converter is covered too, not just the calibration inside it.
    registry.AddConverter(std::make_unique<CalibrationDataJsonConverter>());
    const auto read = registry.FromJson(Compact(registry.ToJson(record)));
    // The registry returns a pointer to the base class, so the cast also checks that the right
    // record class was created; a null result ends the test before it is used.
    const auto* typed = dynamic_cast<const CalibrationData*>(read.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->mCalibration, calibration);

    // Absent gain value: read back into a default calibration it becomes present with 0.
    Calibration absent = calibration;
    absent.mHittiteAdcGainRegisterValue.reset();
    Calibration expected = calibration;
    expected.mHittiteAdcGainRegisterValue = 0;
    EXPECT_EQ(ReadCalibration(WriteCalibration(absent)), expected);
}

TEST(CalibrationRecordTest, GainValueKeepsItsLowSixteenBits) {
    // The object is left open on purpose: each case adds its member, leading comma included, and
    // the closing brace follows at the point of use.
    const std::string head = R"({"deviceId":"d","fullScaleVoltageRanges":[])";
    struct Case {
        const char* member;
        uint16_t expected;
    };
    // The stored value is the number modulo 65536: 65536 gives 0, -1 has all low bits set and
    // gives 65535, and 70000 gives 4464. The first case adds no member and keeps the default 0.
    const Case cases[] = {
        {"", 0},
        {R"(,"hittiteAdcGainRegisterValue":1234)", 1234},
        {R"(,"hittiteAdcGainRegisterValue":65535)", 65535},
        {R"(,"hittiteAdcGainRegisterValue":65536)", 0},
        {R"(,"hittiteAdcGainRegisterValue":-1)", 65535},
        {R"(,"hittiteAdcGainRegisterValue":70000)", 4464},
    };
    for (const Case& entry : cases) {
        const Calibration read = ReadCalibration(head + entry.member + "}");
        ASSERT_TRUE(read.mHittiteAdcGainRegisterValue.has_value()) << entry.member;
        EXPECT_EQ(*read.mHittiteAdcGainRegisterValue, entry.expected) << entry.member;
    }
    // Reading and writing again is not neutral here: the absent gain value comes out as an
    // explicit 0.
    EXPECT_EQ(WriteCalibration(ReadCalibration(head + "}")),
              R"({"deviceId":"d","fullScaleVoltageRanges":[],"calibrationSets":{},"hittiteAdcGainRegisterValue":0})");

    // Absent leaves the member as it was, present or not.
    Calibration absent;
    absent.mHittiteAdcGainRegisterValue.reset();
    CalibrationDataFromJson(absent, Parse(head + "}"));
    EXPECT_FALSE(absent.mHittiteAdcGainRegisterValue.has_value());
    Calibration set;
    // Any value other than the default 0 will do, since a reset to the default would otherwise not
    // be seen.
    set.mHittiteAdcGainRegisterValue = 9;
    CalibrationDataFromJson(set, Parse(head + "}"));
    EXPECT_EQ(set.mHittiteAdcGainRegisterValue, 9);
}

TEST(CalibrationRecordTest, RateKeysAreReadAsNumbers) {
    // Ends right after the colon, so each case supplies the value of "calibrationSets" and the
    // closing brace of the whole object.
    const std::string head = R"({"deviceId":"d","fullScaleVoltageRanges":[],"calibrationSets":)";
    // Three spellings of one rate: the later member's list is the one kept.
    const Calibration same = ReadCalibration(head + R"({"50000000":[],"5e7":[)" + kSet + R"(],"50000000.000000":[)" +
                                             kSet + "," + kSet + "]}}");
    // The three lists hold zero, one and two sets, so the size of 2 below tells which member won.
    // A single entry in the map means that the three names gave exactly the same double.
    ASSERT_EQ(same.mCalibrationSets.size(), 1u);
    ASSERT_EQ(same.mCalibrationSets.count(50e6), 1u);
    EXPECT_EQ(same.mCalibrationSets.at(50e6).size(), 2u);

    // strtod rules: leading white space skipped, anything after the number ignored.
    const Calibration lenient = ReadCalibration(head + R"({"  1000.5 Hz":[]}})");
    ASSERT_EQ(lenient.mCalibrationSets.count(1000.5), 1u);

    // Absent or empty: no sets.
    EXPECT_TRUE(ReadCalibration(head + "{}}").mCalibrationSets.empty());
    EXPECT_TRUE(ReadCalibration(R"({"deviceId":"d","fullScaleVoltageRanges":[]})").mCalibrationSets.empty());

    // The set is copied out, because the calibration it comes from is a temporary that ends with
    // this statement; a reference would dangle.
    const CalibrationSet read = ReadCalibration(head + R"({"1":[)" + kSet + "]}}").mCalibrationSets.at(1.0).at(0);
    EXPECT_EQ(read.mDf1SosCoefficients[3], (SecondOrderSection{1, 2, 3, 4, 5}));
    EXPECT_EQ(read.mGroupDelay, 7);
    EXPECT_EQ(read.mImpulseLength, 70);
}

TEST(CalibrationRecordTest, KeysBeyondSixDecimalsComeBackAsAnotherRate) {
    Calibration calibration;
    // Differs from 1000 only in the seventh decimal, which "%f" rounds away.
    calibration.mCalibrationSets[1000.0000001] = {};
    // A whole rate as the counterpart: it prints as "125000000.000000" and reads back as the same
    // double.
    calibration.mCalibrationSets[125e6] = {};
    const std::string text = WriteCalibration(calibration);
    EXPECT_NE(text.find(R"("1000.000000":[])"), std::string::npos) << text;
    const Calibration read = ReadCalibration(text);
    EXPECT_EQ(read.mCalibrationSets.count(1000.0), 1u);
    // Rates are looked up by exact equality, so a caller asking for the rate it had stored finds
    // nothing after the round trip.
    EXPECT_EQ(read.mCalibrationSets.count(1000.0000001), 0u);
    // Whole rates survive exactly.
    EXPECT_EQ(read.mCalibrationSets.count(125e6), 1u);
}

TEST(CalibrationRecordTest, VoltagesTakeAnyNumberAndDefaultToZero) {
    const Calibration read = ReadCalibration(
        R"({"deviceId":"d","fullScaleVoltageRanges":[{"minimumVoltage":-10},{"maximumVoltage":5},{}]})");
    // The JSON numbers -10 and 5 have no decimal point and are still accepted as voltages, while
    // an empty object gives the range 0 to 0.
    const std::vector<FullScaleVoltageRange> expected = {{-10.0, 0.0}, {0.0, 5.0}, {0.0, 0.0}};
    EXPECT_EQ(read.mFullScaleVoltageRanges, expected);

    // Absent group delay and impulse length read as 0.
    const Calibration set = ReadCalibration(R"({"deviceId":"d","fullScaleVoltageRanges":[],"calibrationSets":)"
                                            R"({"2":[{"df1SosCoefficients":)" +
                                            kSections + "}]}}");
    EXPECT_EQ(set.mCalibrationSets.at(2.0).at(0).mGroupDelay, 0);
    EXPECT_EQ(set.mCalibrationSets.at(2.0).at(0).mImpulseLength, 0);
}

TEST(CalibrationRecordTest, ReaderRefusals) {
    // The pointers in the table depend on this shape: one range, the rate name "100" and one set
    // with five sections. Renaming the rate or shortening a list would make cases change another
    // place than intended.
    const std::string valid = R"({"type":"Tervan::Graph::CalibrationData","calibration":{"deviceId":"d",)"
                              R"("fullScaleVoltageRanges":[{"minimumVoltage":-1,"maximumVoltage":1}],)"
                              R"("calibrationSets":{"100":[)" +
                              kSet + R"(]},"hittiteAdcGainRegisterValue":3}})";
    const char* notArray = "json value is not an array";
    const char* notDouble = "json value is not a double";
    const char* length = "json array does not have the correct length";
    // A null replacement takes the value out, unlike the text "null", which puts a JSON null in
    // its place. A path that does not exist yet adds something: section 5 makes a list of six, and
    // "rate" becomes a second name next to "100". Several numbers sit just outside a type:
    // 9223372036854775808 is one above the largest signed 64-bit integer, and 4294967295 does not
    // fit a signed 32-bit one.
    const Mutation cases[] = {
        {"/calibration", nullptr, Kind::SchemaInvalid, "json schema invalid"},
        {"/calibration", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/calibration/deviceId", nullptr, Kind::Runtime, "json value is not a string"},
        {"/calibration/deviceId", "12", Kind::Runtime, "json value is not a string"},
        {"/calibration/fullScaleVoltageRanges", nullptr, Kind::Runtime, notArray},
        {"/calibration/fullScaleVoltageRanges", "{}", Kind::Runtime, notArray},
        {"/calibration/fullScaleVoltageRanges/0", "3", Kind::SchemaInvalid, "json schema invalid"},
        {"/calibration/fullScaleVoltageRanges/0/minimumVoltage", "\"-1\"", Kind::Runtime, notDouble},
        {"/calibration/fullScaleVoltageRanges/0/maximumVoltage", "null", Kind::Runtime, notDouble},
        {"/calibration/calibrationSets", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/calibration/calibrationSets", "null", Kind::SchemaInvalid, "json schema invalid"},
        {"/calibration/calibrationSets/100", "{}", Kind::Runtime, notArray},
        {"/calibration/calibrationSets/100/0", "[]", Kind::SchemaInvalid, "json schema invalid"},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients", nullptr, Kind::Runtime, notArray},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients", "{}", Kind::Runtime, notArray},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients", "[]", Kind::Runtime, length},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients/4", nullptr, Kind::Runtime, length},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients/5", kSection.c_str(), Kind::Runtime, length},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients/2", "[1,2,3,4,5]", Kind::Runtime, notDouble},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients/2", "\"x\"", Kind::Runtime, notDouble},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients/2/a1", nullptr, Kind::Runtime, notDouble},
        {"/calibration/calibrationSets/100/0/df1SosCoefficients/4/a2", "\"5\"", Kind::Runtime, notDouble},
        {"/calibration/calibrationSets/100/0/groupDelay", "1.5", Kind::Runtime, "json value is not an int64_t"},
        {"/calibration/calibrationSets/100/0/impulseLength", "9223372036854775808", Kind::Runtime,
         "json value is not an int64_t"},
        {"/calibration/calibrationSets/rate", "[]", Kind::InvalidArgument, "stod"},
        {"/calibration/calibrationSets/ ", "[]", Kind::InvalidArgument, "stod"},
        {"/calibration/calibrationSets/nan", "[]", Kind::InvalidArgument, "stod"},
        {"/calibration/calibrationSets/1e999", "[]", Kind::OutOfRange, "stod"},
        {"/calibration/hittiteAdcGainRegisterValue", "\"3\"", Kind::Runtime, "json value is not an int16_t"},
        {"/calibration/hittiteAdcGainRegisterValue", "4294967295", Kind::Runtime, "json value is not an int16_t"},
    };
    CalibrationDataJsonConverter converter;
    const ConverterRegistry registry;
    for (const Mutation& mutation : cases) {
        // Built anew from the valid text for each case, so no earlier change is still in effect.
        const rapidjson::Document document = Mutated(valid, mutation.pointer, mutation.replacement);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation.pointer, mutation.replacement));
    }
    ExpectRefused([&] { converter.FromJson(Parse("1"), registry); }, Kind::SchemaInvalid, "json schema invalid",
                  "not an object");
    // The valid form, read without "type".
    rapidjson::Document withoutType = Parse(valid);
    // With "type" gone the document must still be read, because the converter goes by
    // "calibration" alone. It also shows that the base text of the table is accepted when nothing
    // else is changed.
    withoutType.RemoveMember("type");
    EXPECT_NO_THROW(converter.FromJson(withoutType, registry));
}

TEST(CalibrationRecordTest, NaNRatesCannotTakeThePlaceOfOtherRates) {
    // The order matters: the real rate comes first with one set, the NaN second with an empty
    // list. NaN is neither less nor greater than 50000000, so the map would take both for the same
    // key, and insert_or_assign would replace the one set with the empty list. The minus sign adds
    // a spelling that the table of refusals does not have.
    const std::string text =
        R"({"deviceId":"d","fullScaleVoltageRanges":[],"calibrationSets":{"50000000":[)" + kSet + R"(],"-nan":[]}})";
    ExpectRefused([&] { ReadCalibration(text); }, Kind::InvalidArgument, "stod", "nan key");
}

TEST(CalibrationRecordTest, WriterRefusesRecordsOfAnotherClass) {
    // Carries the type id of CalibrationData but is not derived from it, so comparing ids would
    // not tell the two apart; only the dynamic_cast in ToJson does.
    class OtherRecord : public Data {
    public:
        OtherRecord() : Data(CalibrationData::GetTypeName()) {}
        size_t GetMemoryBytes() const override { return 0; }
    };
    CalibrationDataJsonConverter converter;
    const ConverterRegistry registry;
    EXPECT_THROW(converter.ToJson(OtherRecord(), registry), std::bad_cast);
}

} // namespace
