/*
 * These tests pin the JSON forms of the calibration filter's state and of its SetChannel and
 * SetCalibration actions, and what the two actions do to a node's store. Whole documents are
 * written with ToText and read back through one shared registry filled from the node's own
 * converters. ReadWith instead alters a single member of a fresh state's JSON and hands it
 * straight to the state converter. Refusals are checked together with their message, so rewording
 * an error in the converters also fails tests here.
 */
#include "CalibrationFilterTestSupport.h"

#include "analog_calibration_filter/AnalogCalibrationFilter.h"
#include "analog_calibration_filter/AnalogCalibrationFilterState.h"
#include "analog_calibration_filter/AnalogCalibrationFilterStateJsonConverter.h"
#include "analog_calibration_filter/SetCalibration.h"
#include "analog_calibration_filter/SetCalibrationJsonConverter.h"
#include "analog_calibration_filter/SetChannel.h"
#include "analog_calibration_filter/SetChannelJsonConverter.h"
#include "graph/records/calibration/CalibrationDataJson.h"
#include "graph/state/NodeState.h"
#include "support/JsonTestSupport.h"
#include "support/NodeHarness.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

using namespace CalibrationFilterTest;
using Tervan::ConverterRegistry;
using Tervan::Graph::AnalogCalibrationFilter;
using Tervan::Graph::AnalogCalibrationFilterState;
using Tervan::Graph::AnalogCalibrationFilterStateJsonConverter;
using Tervan::Graph::Calibration;
using Tervan::Graph::NodeState;
using Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration;
using Tervan::Graph::AnalogCalibrationFilterActions::SetCalibrationJsonConverter;
using Tervan::Graph::AnalogCalibrationFilterActions::SetChannel;
using Tervan::Graph::AnalogCalibrationFilterActions::SetChannelJsonConverter;
using TestSupport::Compact;
using TestSupport::NodeHarness;
using TestSupport::Parse;

// Spelled out in full, so a change to the id that the converter writes fails a test instead of
// passing silently into saved documents.
constexpr const char* kStateType = "Tervan::Graph::AnalogCalibrationFilterState";

// The registry a graph builds from the node's converters.
const ConverterRegistry& Registry() {
    // Built on the first call and then shared by the tests, which only get const access. The
    // kernel is destroyed when the lambda returns, so the converters handed to the registry must
    // not depend on it.
    static const auto registry = [] {
        auto made = std::make_unique<ConverterRegistry>();
        AnalogCalibrationFilter kernel;
        made->AddConverters(kernel.GetConverters());
        return made;
    }();
    return *registry;
}

// Goes through the registry, so the same call serves the state and both actions. The expected
// strings in the tests rely on Compact putting no whitespace between tokens.
std::string ToText(const Tervan::ConvertableObject& object) {
    return Compact(Registry().ToJson(object));
}

// A fresh state's JSON with `member` replaced by `value` (JSON text), or removed when `value` is empty, read back
// by the state converter.
std::unique_ptr<AnalogCalibrationFilterState> ReadWith(const std::string& member, const std::string& value) {
    AnalogCalibrationFilterState state;
    rapidjson::Document document = Registry().ToJson(state);
    if (value.empty()) {
        document.RemoveMember(member.c_str());
    } else {
        // The parsed value lives in the memory of `replacement`, which is gone at the end of this
        // block, so it is deep-copied into the allocator of `document`. The member must already
        // exist, because operator[] does not add one.
        rapidjson::Document replacement = Parse(value);
        document[member.c_str()].CopyFrom(replacement, document.GetAllocator());
    }
    // The converter is called directly, not looked up by the document's type. A replaced "type"
    // member therefore reaches the converter's own type check instead of selecting another
    // converter.
    auto read = AnalogCalibrationFilterStateJsonConverter().FromJson(document, Registry());
    return std::unique_ptr<AnalogCalibrationFilterState>(dynamic_cast<AnalogCalibrationFilterState*>(read.release()));
}

std::string CalibrationText(const Calibration& calibration) {
    // Serves only as the owner of the allocator. The JSON value built below uses its memory, so it
    // has to stay alive until Compact has produced the string.
    rapidjson::Document document;
    return Compact(Tervan::Graph::CalibrationDataToJson(calibration, document.GetAllocator()));
}

TEST(CalibrationFilterStateTest, AFreshStateWritesNullCalibrationAndChannelFirstAndItsTypeLast) {
    const std::string text = ToText(AnalogCalibrationFilterState());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that does not scan the rest of the text.
    EXPECT_EQ(text.rfind(R"({"calibration":null,"channel":null,"samplingConfiguration":)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("name":"unnamed")"), std::string::npos) << text;
    // The closing brace of the whole object is part of the expected ending, which is what proves
    // that no member follows the type.
    const std::string end = std::string(R"("type":")") + kStateType + R"("})";
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

TEST(CalibrationFilterStateTest, WritingAndReadingBackGivesTheSameState) {
    AnalogCalibrationFilterState state;
    state.mCalibration = TwoChannels(12, 40);
    // The `at` call throws unless TwoChannels has filled in an entry for kRate.
    state.mCalibration->mCalibrationSets.emplace(2.5e5, state.mCalibration->mCalibrationSets.at(kRate));
    state.mChannel = 2;
    state.mName = "calibration 3";
    const std::string text = ToText(state);
    // The comma ends the number, so a channel such as 20 would not match.
    EXPECT_NE(text.find(R"("channel":2,)"), std::string::npos) << text;

    const auto read = Registry().FromJson(text);
    const auto& copy = dynamic_cast<const AnalogCalibrationFilterState&>(*read);
    EXPECT_EQ(copy.mCalibration, state.mCalibration);
    EXPECT_EQ(copy.mChannel, std::optional<int64_t>(2));
    EXPECT_EQ(copy.mName, "calibration 3");
    // Writing the copy again also covers members that are not compared one by one above, such as
    // the sampling configuration.
    EXPECT_EQ(ToText(copy), text);
}

// A missing member reads like null, as no value. An empty object or array counts as present and
// gives the default: "channel" as {} becomes 0, while "channel" as null stays without a value.
TEST(CalibrationFilterStateTest, NullMissingAndEmptyMembersReadAsTheirRulesSay) {
    struct Case {
        const char* member;
        const char* value;
        bool present;
    };
    for (const Case& c :
         {Case{"calibration", "null", false}, Case{"calibration", "", false}, Case{"calibration", "{}", true},
          Case{"calibration", "[]", true}, Case{"channel", "null", false}, Case{"channel", "", false},
          Case{"channel", "{}", true}, Case{"channel", "[]", true}}) {
        const auto state = ReadWith(c.member, c.value);
        ASSERT_NE(state, nullptr);
        const std::string context = std::string(c.member) + " " + (*c.value != 0 ? c.value : "missing");
        if (std::string(c.member) == "calibration") {
            EXPECT_EQ(state->mCalibration.has_value(), c.present) << context;
            if (c.present) {
                EXPECT_EQ(*state->mCalibration, Calibration()) << context;
            }
        } else {
            EXPECT_EQ(state->mChannel, c.present ? std::optional<int64_t>(0) : std::nullopt) << context;
        }
    }
}

// Values are not coerced: 1.5 is not rounded and the text "2" is not parsed as a number.
TEST(CalibrationFilterStateTest, RefusesMalformedDocuments) {
    TestSupport::ExpectThrows<std::runtime_error>([] { ReadWith("channel", "1.5"); }, "json value is not an int64_t",
                                                  "fractional channel");
    TestSupport::ExpectThrows<std::runtime_error>([] { ReadWith("channel", "\"2\""); }, "json value is not an int64_t",
                                                  "channel as text");
    TestSupport::ExpectThrows<std::runtime_error>([] { ReadWith("calibration", R"({"deviceId":7})"); },
                                                  "json value is not a string", "calibration reader's own refusal");
    TestSupport::ExpectThrows<std::runtime_error>([] { ReadWith("type", R"("Tervan::Graph::NodeState")"); },
                                                  "unexpected type id", "another type");
}

TEST(CalibrationFilterStateTest, CloneCopiesTheWholeRecord) {
    AnalogCalibrationFilterState state;
    state.mCalibration = TwoChannels();
    state.mChannel = 1;
    state.mName = "copied";
    const auto clone = std::dynamic_pointer_cast<const AnalogCalibrationFilterState>(state.Clone());
    ASSERT_NE(clone, nullptr);
    // Shows that the copy keeps the derived type and is not cut down to a plain NodeState.
    EXPECT_EQ(clone->GetTypeId(), AnalogCalibrationFilterState::TypeId());
    EXPECT_EQ(clone->mCalibration, state.mCalibration);
    EXPECT_EQ(clone->mChannel, state.mChannel);
    EXPECT_EQ(clone->mName, "copied");
}

// A wrong record type ends in std::bad_cast, which is not a std::runtime_error, the type expected
// for malformed JSON. A handler for the latter alone will not catch it. An empty registry is
// enough, as the refusal needs no other converter.
TEST(CalibrationFilterStateTest, ConvertersAndActionsRefuseOtherRecords) {
    NodeState other;
    EXPECT_THROW(AnalogCalibrationFilterStateJsonConverter().ToJson(other, ConverterRegistry()), std::bad_cast);
    EXPECT_THROW(SetChannel().Apply(other), std::bad_cast);
    EXPECT_THROW(SetCalibration().Apply(other), std::bad_cast);
    EXPECT_THROW(SetChannelJsonConverter().ToJson(SetCalibration(), ConverterRegistry()), std::bad_cast);
    EXPECT_THROW(SetCalibrationJsonConverter().ToJson(SetChannel(), ConverterRegistry()), std::bad_cast);
}

TEST(CalibrationFilterActionsTest, ActionsApplyThemselvesThroughTheNodesStore) {
    NodeHarness harness(std::make_unique<AnalogCalibrationFilter>());
    SetChannel channel;
    channel.mChannel = 2;
    harness.GetDispatcher().Dispatch(channel);
    SetCalibration calibration;
    calibration.mCalibration = TwoChannels();
    harness.GetDispatcher().Dispatch(calibration);
    // Replaced, not merged.
    calibration.mCalibration = MakeCalibration({{kRate / 2, {}}});
    harness.GetDispatcher().Dispatch(calibration);

    const auto state = harness.GetStateAs<AnalogCalibrationFilterState>();
    ASSERT_NE(state, nullptr);
    // The channel was set first and has survived two calibration actions, so SetCalibration must
    // leave the other members alone.
    EXPECT_EQ(state->mChannel, std::optional<int64_t>(2));
    // Had the second calibration been merged into the first, entries from TwoChannels would still
    // be present and the two would differ.
    EXPECT_EQ(state->mCalibration, calibration.mCalibration);
    EXPECT_NE(harness.GetStateJson().find(R"("channel":2,)"), std::string::npos);
}

TEST(CalibrationFilterActionsTest, SetChannelJsonForms) {
    SetChannel action;
    action.mChannel = -3;
    // Actions write their type first, whereas the state writes it last. The negative channel shows
    // that writing does no range check.
    EXPECT_EQ(ToText(action), R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetChannel","channel":-3})");

    struct Case {
        const char* text;
        int64_t channel;
    };
    // An action without a channel reads as channel 0, unlike a state, where the missing member
    // means no channel.
    for (const Case& c :
         {Case{R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetChannel","channel":2})", 2},
          Case{R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetChannel"})", 0}}) {
        const auto read = Registry().FromJson(std::string(c.text));
        EXPECT_EQ(dynamic_cast<const SetChannel&>(*read).mChannel, c.channel) << c.text;
    }
    TestSupport::ExpectThrows<std::runtime_error>(
        [] {
            Registry().FromJson(
                std::string(R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetChannel","channel":1.5})"));
        },
        "json value is not an int64_t", "fractional channel");
}

TEST(CalibrationFilterActionsTest, SetCalibrationJsonFormsRoundTrip) {
    SetCalibration action;
    action.mCalibration = TwoChannels(7, 30);
    const std::string text = ToText(action);
    // The expected text is built with CalibrationText, so this pins that the action nests exactly
    // what CalibrationDataToJson writes, without fixing that format here.
    EXPECT_EQ(text, R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration","calibration":)" +
                        CalibrationText(action.mCalibration) + "}");
    const auto read = Registry().FromJson(text);
    EXPECT_EQ(dynamic_cast<const SetCalibration&>(*read).mCalibration, action.mCalibration);
}

// A SetCalibration document whose first set (of the rate 1000000) has the given members.
std::string SetCalibrationText(const std::string& rate, const std::string& setMembers, int sections = 5) {
    std::string coefficients;
    for (int section = 0; section < sections; ++section) {
        // Each section has b0 = 1 and the rest 0, so it passes its input through unchanged. The
        // comma goes before every section but the first.
        coefficients += std::string(section > 0 ? "," : "") + R"({"b0":1,"b1":0,"b2":0,"a1":0,"a2":0})";
    }
    // `rate` becomes an object key, and `setMembers` is pasted right after the coefficient array,
    // so it must be empty or start with a comma. The final brackets close the set, the list of
    // sets, calibrationSets, calibration and the action.
    return R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration","calibration":{"deviceId":"1",)"
           R"("fullScaleVoltageRanges":[],"calibrationSets":{")" +
           rate + R"(":[{"df1SosCoefficients":[)" + coefficients + "]" + setMembers + "}]}}}";
}

TEST(CalibrationFilterActionsTest, SetCalibrationRefusesDataTheFilterCannotUse) {
    // Well-formed ones are taken: a group delay from 0 up to the impulse length.
    for (const char* delays : {R"(,"groupDelay":5,"impulseLength":9)", R"(,"groupDelay":9,"impulseLength":9)",
                               R"(,"groupDelay":0,"impulseLength":9)", ""}) {
        EXPECT_NO_THROW(Registry().FromJson(SetCalibrationText("1000000.000000", delays))) << delays;
    }

    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // With an impulse length of 1, subtracting this delay would give 2^63 + 1, which does not fit
    // in int64_t. The expected message is the ordinary one for a negative delay, so the sign has
    // to be settled before any such subtraction.
    const std::string extreme = std::to_string(std::numeric_limits<int64_t>::min());
    // Messages name the rate as parsed, with six decimals: the key "1250000" is reported as
    // "1250000.000000". Sets are counted from 0. A delay of 16 against a length of 4 is refused,
    // and four and six sections bracket the required five.
    const Case cases[] = {
        {"negative impulse length", SetCalibrationText("1000000.000000", R"(,"impulseLength":-1)"),
         "The calibration data has a negative impulseLength"},
        {"rate 0", SetCalibrationText("0.000000", ""), "The calibration data has a sample rate of 0"},
        {"negative group delay", SetCalibrationText("1250000.000000", R"(,"groupDelay":-5,"impulseLength":9)"),
         "The calibration data has a negative groupDelay of -5 in set 0 of \"1250000.000000\": a filter's output "
         "cannot come before its input"},
        {"group delay longer than the impulse length",
         SetCalibrationText("1250000", R"(,"groupDelay":16,"impulseLength":4)"),
         "The calibration data has a groupDelay of 16, longer than the impulseLength of 4, in set 0 of "
         "\"1250000.000000\": its filtered samples would begin before the capture"},
        {"delay beyond 64 bits from the impulse length",
         SetCalibrationText("1000000.000000", R"(,"groupDelay":)" + extreme + R"(,"impulseLength":1)"),
         "The calibration data has a negative groupDelay of " + extreme +
             " in set 0 of \"1000000.000000\": a filter's output cannot come before its input"},
        {"four sections", SetCalibrationText("1000000.000000", "", 4), "json array does not have the correct length"},
        {"six sections", SetCalibrationText("1000000.000000", "", 6), "json array does not have the correct length"},
    };
    for (const Case& c : cases) {
        // The refusal comes while reading, so no action object exists that could be dispatched
        // with such data.
        TestSupport::ExpectThrows<std::runtime_error>([&] { Registry().FromJson(c.text); }, c.message, c.name);
    }
    // Here a missing calibration is an error, although a state without one reads as uncalibrated
    // and SetChannel falls back to 0.
    TestSupport::ExpectSchemaInvalid(
        [] {
            Registry().FromJson(
                std::string(R"({"type":"Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration"})"));
        },
        "no calibration member");
}

} // namespace
