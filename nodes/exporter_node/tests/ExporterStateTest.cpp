/*
 * Pins down the export node's state, its JSON form and the action that updates it, for the digital
 * and the analog kind. The tests build a state, send it through Write, Read, Apply or Clone, and
 * compare members or the exact compact JSON text, so the order of JSON members counts too.
 * Refusals are checked by exception type or by exact message. The tests share no state: the
 * helpers make a new converter and an empty registry per call.
 */
#include "exporter_node/ExporterState.h"
#include "exporter_node/ExporterStateJsonConverter.h"
#include "exporter_node/UpdateExportProgressPrivateAction.h"
#include "graph/state/NodeState.h"
#include "support/JsonTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using Tervan::ConverterRegistry;
using Tervan::Graph::ExporterState;
using Tervan::Graph::ExporterStateJsonConverter;
using Tervan::Graph::SignalType;
using Tervan::Graph::ExporterActions::UpdateExportProgressPrivateAction;
using TestSupport::Compact;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;

using DigitalState = ExporterState<SignalType::Digital>;
using AnalogState = ExporterState<SignalType::Analog>;

// The node members of a default state as they appear inside a JSON object, without braces or an
// outer comma at either end, so callers add the separators. The text names no signal kind, which
// lets the analog test for a missing value configuration use it as well.
constexpr const char* kDigitalNodeMembers =
    R"("name":"unnamed","category":"Node","memoryBytes":0,"executionState":"Invalid","executionPriority":0,)"
    R"("apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},"serializationStatus":null)";

// The signal kind is deduced from the state, so callers don't name it. Read gets only text and
// needs the kind spelled out.
template <SignalType Signal>
std::string Write(const ExporterState<Signal>& state) {
    ExporterStateJsonConverter<Signal> converter;
    return Compact(converter.ToJson(state, ConverterRegistry()));
}

// Parses the text and returns the state as its concrete type, owned by the caller. Errors of the
// converter pass through as exceptions, which the refusal tests rely on.
template <SignalType Signal>
std::unique_ptr<ExporterState<Signal>> Read(const std::string& text) {
    ExporterStateJsonConverter<Signal> converter;
    auto object = converter.FromJson(Parse(text), ConverterRegistry());
    // Casting to a reference makes a wrong dynamic type throw std::bad_cast; a pointer cast would
    // give null and fail later in the test. The new unique_ptr takes over the released object.
    return std::unique_ptr<ExporterState<Signal>>(&dynamic_cast<ExporterState<Signal>&>(*object.release()));
}

// A digital state document whose "requestProgress" member is `progress` (left out when empty).
std::string DigitalText(const std::string& progress, const std::string& queue = R"("requestsInQueue":2,)") {
    // `queue` must bring its own trailing comma, and "" drops that member. DigitalText("5") gives
    // {"requestsInQueue":2,"requestProgress":5,"name":"unnamed",... with the type last.
    return "{" + queue + (progress.empty() ? "" : R"("requestProgress":)" + progress + ",") + kDigitalNodeMembers +
           R"(,"type":"Tervan::Graph::DigitalExporterState"})";
}

TEST(ExporterStateTest, TheStatesCarryTheirKindsTypeIdsAndStartEmpty) {
    const DigitalState digital;
    const AnalogState analog;
    EXPECT_EQ(digital.GetTypeId().GetName(), "Tervan::Graph::DigitalExporterState");
    EXPECT_EQ(analog.GetTypeId().GetName(), "Tervan::Graph::AnalogExporterState");
    EXPECT_EQ(digital.GetTypeId(), DigitalState::TypeId());
    EXPECT_FALSE(digital.mRequestProgress.has_value());
    EXPECT_EQ(digital.mRequestsInQueue, 0u);
    EXPECT_EQ(digital.mName, "unnamed");
    // The analog state has its analog part; both have one state root.
    EXPECT_NE(dynamic_cast<const Tervan::Graph::AnalogState*>(&analog), nullptr);
    // The upcast compiles only while State is an unambiguous base, so a second state root would
    // break the build here. From the root pointer the cast is then decided by the object's real
    // type.
    EXPECT_EQ(dynamic_cast<const Tervan::Graph::AnalogState*>(static_cast<const Tervan::Redux::State*>(&digital)),
              nullptr);
}

TEST(ExporterStateTest, ADefaultDigitalStateWritesTheQueueThenTheNodeMembersThenTheType) {
    // An unset progress is left out of the text altogether, not written as null, unlike
    // apiProvided or serializationStatus.
    EXPECT_EQ(Write(DigitalState()), R"({"requestsInQueue":0,)" + std::string(kDigitalNodeMembers) +
                                         R"(,"type":"Tervan::Graph::DigitalExporterState"})");
}

TEST(ExporterStateTest, AnAnalogStateWritesItsProgressAndValueConfigurationBeforeTheNodeMembers) {
    AnalogState state;
    state.mRequestsInQueue = 3;
    state.mRequestProgress = AnalogState::RequestProgress{7, 42.5};
    state.mValueConfiguration = {0.5, -1.0};
    state.mName = "export";
    // The whole text is compared, so a new member, a renamed one or a changed order in the
    // converter fails here. 42.5, 0.5 and -1.0 are exact in binary, which keeps the printed
    // numbers short and stable.
    EXPECT_EQ(Write(state), R"({"requestsInQueue":3,"requestProgress":{"id":7,"percentComplete":42.5},)"
                            R"("valueConfiguration":{"multiplier":0.5,"offset":-1.0},"name":"export",)"
                            R"("category":"Node","memoryBytes":0,"executionState":"Invalid","executionPriority":0,)"
                            R"("apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},)"
                            R"("serializationStatus":null,"type":"Tervan::Graph::AnalogExporterState"})");
}

TEST(ExporterStateTest, WhatIsWrittenReadsBackAsTheSameState) {
    AnalogState analog;
    // The largest uint64_t value, 2^64 - 1. A reader or writer going through int64_t or double
    // could not return it unchanged.
    analog.mRequestsInQueue = 18446744073709551615u;
    analog.mRequestProgress = AnalogState::RequestProgress{12345678901234ull, 99.875};
    analog.mValueConfiguration = {2.5, 3.0};
    analog.mName = "a";
    const auto analogBack = Read<SignalType::Analog>(Write(analog));
    EXPECT_EQ(analogBack->mRequestsInQueue, analog.mRequestsInQueue);
    EXPECT_EQ(analogBack->mRequestProgress, analog.mRequestProgress);
    EXPECT_EQ(analogBack->mValueConfiguration.mMultiplier, 2.5);
    EXPECT_EQ(analogBack->mName, "a");
    // Writing both states again also compares what has no line of its own above, such as the
    // offset 3.0.
    EXPECT_EQ(Write(*analogBack), Write(analog));

    DigitalState digital;
    digital.mRequestsInQueue = 1;
    const auto digitalBack = Read<SignalType::Digital>(Write(digital));
    // The member missing from the text has to come back as an empty optional, not as a progress of
    // zeros.
    EXPECT_FALSE(digitalBack->mRequestProgress.has_value());
    EXPECT_EQ(Write(*digitalBack), Write(digital));
}

TEST(ExporterStateTest, EachConverterRefusesTheOtherKindAndOtherObjects) {
    // The digital text has no valueConfiguration, yet the error names the type id. The type is
    // therefore checked before the analog part is read; the other order would report "json value
    // is not a double".
    EXPECT_EQ(RuntimeErrorMessage([] { Read<SignalType::Analog>(Write(DigitalState())); }), "unexpected type id");
    EXPECT_EQ(RuntimeErrorMessage([] { Read<SignalType::Digital>(Write(AnalogState())); }), "unexpected type id");
    ExporterStateJsonConverter<SignalType::Digital> converter;
    // ToJson accepts states of other types at compile time and refuses them at run time with
    // std::bad_cast, while FromJson refuses a foreign type name with a runtime error.
    EXPECT_THROW(converter.ToJson(AnalogState(), ConverterRegistry()), std::bad_cast);
    EXPECT_THROW(converter.ToJson(Tervan::Graph::NodeState(), ConverterRegistry()), std::bad_cast);
}

TEST(ExporterStateTest, RequestProgressReadsByTheOptionalMemberRule) {
    // One row of the table: with a null `error` the text must read and give `expected`; otherwise
    // reading must fail with that message and `expected` is not looked at.
    struct Case {
        const char* progress; // "" leaves the member out
        std::optional<DigitalState::RequestProgress> expected;
        const char* error;
    };
    // A missing member and null mean no progress, while an empty object or array means a progress
    // of zeros. Other values must supply both fields, and an integer such as 50 is accepted for
    // the double. The id is read first: 5 has neither field, and the message is about the
    // uint64_t.
    const std::vector<Case> cases{
        {"", std::nullopt, nullptr},
        {"null", std::nullopt, nullptr},
        {"{}", DigitalState::RequestProgress{0, 0.0}, nullptr},
        {"[]", DigitalState::RequestProgress{0, 0.0}, nullptr},
        {R"({"id":4,"percentComplete":50})", DigitalState::RequestProgress{4, 50.0}, nullptr},
        {R"({"id":4,"percentComplete":12.25})", DigitalState::RequestProgress{4, 12.25}, nullptr},
        {R"({"id":4})", std::nullopt, "json value is not a double"},
        {R"({"percentComplete":1.0})", std::nullopt, "json value is not an uint64_t"},
        {R"({"id":-4,"percentComplete":1.0})", std::nullopt, "json value is not an uint64_t"},
        {"5", std::nullopt, "json value is not an uint64_t"},
        {R"("text")", std::nullopt, "json value is not an uint64_t"},
        {"true", std::nullopt, "json value is not an uint64_t"},
        {"[1]", std::nullopt, "json value is not an uint64_t"},
    };
    for (const Case& test : cases) {
        const std::string text = DigitalText(test.progress);
        if (test.error != nullptr) {
            EXPECT_EQ(RuntimeErrorMessage([&] { Read<SignalType::Digital>(text); }), test.error) << test.progress;
            // A row that must fail has no state to compare.
            continue;
        }
        const auto state = Read<SignalType::Digital>(text);
        EXPECT_EQ(state->mRequestProgress, test.expected) << test.progress;
        // The 2 comes from DigitalText's default queue member and must survive whichever form the
        // progress takes.
        EXPECT_EQ(state->mRequestsInQueue, 2u);
    }
}

TEST(ExporterStateTest, TheQueueCountAndTheTypeAreRequired) {
    // Both optional pieces are left out, so the missing count is what fails. Unlike the progress,
    // it has no default when reading.
    EXPECT_EQ(RuntimeErrorMessage([] { Read<SignalType::Digital>(DigitalText("", "")); }),
              "json value is not an uint64_t");
    EXPECT_EQ(RuntimeErrorMessage([] { Read<SignalType::Digital>(DigitalText("", R"("requestsInQueue":-1,)")); }),
              "json value is not an uint64_t");
    // This document has neither a name nor a type, so reading stops at a string that is not there.
    EXPECT_EQ(RuntimeErrorMessage([] { Read<SignalType::Digital>(R"({"requestsInQueue":0})"); }),
              "json value is not a string");
    // The analog kind also needs its value configuration.
    EXPECT_EQ(RuntimeErrorMessage([] {
                  // The count, node members and type are all valid here, which leaves the missing
                  // valueConfiguration as the cause of the error.
                  Read<SignalType::Analog>(R"({"requestsInQueue":0,)" + std::string(kDigitalNodeMembers) +
                                           R"(,"type":"Tervan::Graph::AnalogExporterState"})");
              }),
              "json value is not a double");
}

TEST(ExporterStateTest, TheProgressActionSetsBothMembersAndNothingElse) {
    AnalogState state;
    state.mName = "kept";
    state.mValueConfiguration = {2.0, 1.0};
    state.mRequestProgress = AnalogState::RequestProgress{3, 10.0};
    state.mRequestsInQueue = 5;

    // This action carries no progress. Apply must copy that emptiness over the old {3, 10.0}, not
    // take it as "leave unchanged".
    UpdateExportProgressPrivateAction<SignalType::Analog> clear;
    clear.mRequestsInQueue = 4;
    EXPECT_TRUE(clear.Apply(state));
    EXPECT_FALSE(state.mRequestProgress.has_value());
    EXPECT_EQ(state.mRequestsInQueue, 4u);

    // The count is left at its default on purpose of the check below: Apply overwrites the 4 with
    // 0, so whoever sends this action must fill in both members.
    UpdateExportProgressPrivateAction<SignalType::Analog> set;
    set.mRequestProgress = AnalogState::RequestProgress{9, 75.0};
    EXPECT_TRUE(set.Apply(state));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(state.mRequestProgress, (AnalogState::RequestProgress{9, 75.0}));
    EXPECT_EQ(state.mRequestsInQueue, 0u);
    EXPECT_EQ(state.mName, "kept");
    EXPECT_EQ(state.mValueConfiguration.mMultiplier, 2.0);

    EXPECT_EQ(clear.GetTypeId().GetName(), "Tervan::Graph::AnalogUpdateExportProgressPrivateAction");
    EXPECT_EQ(UpdateExportProgressPrivateAction<SignalType::Digital>().GetTypeId().GetName(),
              "Tervan::Graph::DigitalUpdateExportProgressPrivateAction");
}

TEST(ExporterStateTest, TheProgressActionRefusesTheOtherKindsState) {
    UpdateExportProgressPrivateAction<SignalType::Digital> action;
    // A value other than the state's initial 0, so a write made before the type check would show
    // in the comparison below.
    action.mRequestsInQueue = 1;
    AnalogState analog;
    EXPECT_THROW(action.Apply(analog), std::bad_cast);
    EXPECT_EQ(analog.mRequestsInQueue, 0u);
    Tervan::Graph::NodeState node;
    EXPECT_THROW(action.Apply(node), std::bad_cast);
}

TEST(ExporterStateTest, ACloneIsAnIndependentCopyOfEveryPart) {
    AnalogState state;
    state.mRequestProgress = AnalogState::RequestProgress{1, 50.0};
    state.mRequestsInQueue = 2;
    state.mName = "source";
    state.mValueConfiguration = {4.0, 5.0};
    // Clone returns a pointer to a base type. The cast gives null if the copy lost its concrete
    // type, and ASSERT_NE then ends the test before the pointer is used.
    const auto clone = std::dynamic_pointer_cast<AnalogState>(state.Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetTypeId(), AnalogState::TypeId());
    EXPECT_EQ(Write(*clone), Write(state));

    // Each part set above is now changed in the clone. If the two shared storage, the source would
    // no longer show its own values below.
    clone->mRequestProgress.reset();
    clone->mRequestsInQueue = 9;
    clone->mName = "clone";
    clone->mValueConfiguration.mOffset = 0.0;
    EXPECT_EQ(state.mRequestProgress, (AnalogState::RequestProgress{1, 50.0}));
    EXPECT_EQ(state.mRequestsInQueue, 2u);
    EXPECT_EQ(state.mName, "source");
    EXPECT_EQ(state.mValueConfiguration.mOffset, 5.0);
}

} // namespace
