/*
 * Tests the node actions from three sides: their type ids and defaults, the effect of Apply on a
 * NodeState, and the JSON form of those that have a converter. A table of all tested actions
 * drives the general checks, split by whether an action changes the state itself or leaves the
 * work to a thunk. State tests build two equal states, apply an action to one, and compare the two
 * field by field. Converter tests compare whole JSON texts and whole error messages, so a reworded
 * message or a reordered member fails here.
 */
#include "support/JsonTestSupport.h"
#include "graph/actions/node/ApiProviderRemoved.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/node/Connect.h"
#include "graph/actions/node/Disconnect.h"
#include "graph/actions/node/FunctionAction.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/PortDirection.h"
#include "graph/state/ProgressState.h"
#include "graph/serialization/SerializationMode.h"
#include "graph/serialization/SerializationStatus.h"
#include "graph/actions/node/SetExecutionPriority.h"
#include "graph/actions/node/SetExecutionPriorityPrivate.h"
#include "graph/actions/node/SetExecutionState.h"
#include "graph/actions/node/SetMemoryBytes.h"
#include "graph/actions/node/SetName.h"
#include "graph/actions/node/SetSerializationStatus.h"
#include "graph/actions/node/SetSerializationStatusJsonConverter.h"
#include "graph/actions/node/StartDeserialization.h"
#include "graph/actions/node/StartDeserializationActionJsonConverter.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StartSerialization.h"
#include "graph/actions/node/StartSerializationActionJsonConverter.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/actions/node/StoppedKernelAction.h"
#include "graph/serialization/WriteMode.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using TestSupport::RuntimeErrorMessage;
using TestSupport::Parse;
using TestSupport::Compact;

using namespace Tervan::Graph;
using namespace Tervan::Graph::NodeActions;
using Tervan::ConverterRegistry;
using Tervan::JsonConverter;
using Tervan::Redux::Action;
using Tervan::Redux::State;

// As an index this value catches a range check written as index + 1 > length, because the sum
// would wrap round to 0 and pass.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// ---- Type ids and defaults

struct ActionCase {
    std::string typeName;
    // Builds a fresh action on each call, so nothing one test does to an action can reach another.
    std::function<std::unique_ptr<Action>()> make;
    Tervan::TypeId (*typeId)();
    // True when Apply itself changes a NodeState, false when it returns false and leaves the state
    // alone. The two tests of Apply over this table each skip the other's rows, so a wrong flag
    // makes one of them fail.
    bool appliesItself;
};

// TypeId is stored as a function pointer and not called here; the test calls it and compares the
// result with the written name.
template <typename T>
ActionCase CaseOf(std::string typeName, bool appliesItself) {
    return {std::move(typeName), [] { return std::make_unique<T>(); }, &T::TypeId, appliesItself};
}

// A new action has to be added here by hand, or the three tests that walk the table pass without
// looking at it. The names are spelled out and not taken from TypeId(), so a changed id shows up
// as a failure.
std::vector<ActionCase> AllActions() {
    return {
        CaseOf<StartExecution>("Tervan::Graph::NodeActions::StartExecution", false),
        CaseOf<StopExecution>("Tervan::Graph::NodeActions::StopExecution", false),
        CaseOf<SetExecutionState>("Tervan::Graph::NodeActions::SetExecutionState", true),
        CaseOf<SetExecutionPriority>("Tervan::Graph::NodeActions::SetExecutionPriority", false),
        CaseOf<SetExecutionPriorityPrivate>("Tervan::Graph::NodeActions::SetExecutionPriorityPrivate", true),
        CaseOf<CheckIfShouldProcess>("Tervan::Graph::NodeActions::CheckIfShouldProcess", false),
        CaseOf<StoppedKernelAction>("Tervan::Graph::NodeActions::StoppedKernelAction", false),
        CaseOf<FunctionAction>("Tervan::Graph::NodeActions::FunctionAction", false),
        CaseOf<Connect>("Tervan::Graph::NodeActions::Connect", true),
        CaseOf<Disconnect>("Tervan::Graph::NodeActions::Disconnect", true),
        CaseOf<SetMemoryBytes>("Tervan::Graph::NodeActions::SetMemoryBytes", true),
        CaseOf<SetName>("Tervan::Graph::NodeActions::SetName", true),
        CaseOf<SetSerializationStatus>("Tervan::Graph::NodeActions::SetSerializationStatus", true),
        CaseOf<StartSerialization>("Tervan::Graph::NodeActions::StartSerialization", false),
        CaseOf<StartDeserialization>("Tervan::Graph::NodeActions::StartDeserialization", false),
        CaseOf<ApiProviderRemoved>("Tervan::Graph::NodeActions::ApiProviderRemoved", false),
    };
}

// Checks the static TypeId() against the written name, then the id reported by a built object. The
// second check catches a constructor that passes another class's id to Redux::Action.
TEST(NodeActionsTest, EveryActionCarriesItsQualifiedClassNameAsTypeId) {
    for (const auto& action : AllActions()) {
        SCOPED_TRACE(action.typeName);
        EXPECT_EQ(action.typeId().GetName(), action.typeName);
        const auto object = action.make();
        EXPECT_EQ(object->GetTypeId(), action.typeId());
    }
}

// A node state with every field away from its default, so that a stray change shows.
std::shared_ptr<NodeState> BusyNodeState() {
    auto state = std::make_shared<NodeState>();
    state->mName = "busy";
    state->mMemoryBytes = 77;
    state->mExecutionState = NodeExecutionState::Stopped;
    state->mExecutionPriority = 3;
    // A port of length 2 with one type name and index 1 already attached.
    state->mInputPorts["in"] = PortDescription{2, {"Tervan::Graph::JsonData"}, {1}};
    state->mOutputPorts["out"] = PortDescription{1, {}, {}};
    // 12.5 has an exact binary form, so the comparison of percentages needs no tolerance.
    state->mSerializationStatus = SerializationStatus{SerializationMode::Serializing, 12.5};
    return state;
}

// Compares one field at a time so that a failure names the field. A field newly added to NodeState
// must be added both here and to BusyNodeState, or a stray change to it goes unnoticed.
void ExpectSameNodeState(const NodeState& actual, const NodeState& expected) {
    EXPECT_EQ(actual.mName, expected.mName);
    EXPECT_EQ(actual.mMemoryBytes, expected.mMemoryBytes);
    EXPECT_EQ(actual.mExecutionState, expected.mExecutionState);
    EXPECT_EQ(actual.mExecutionPriority, expected.mExecutionPriority);
    EXPECT_EQ(actual.mInputPorts, expected.mInputPorts);
    EXPECT_EQ(actual.mOutputPorts, expected.mOutputPorts);
    // ASSERT_EQ leaves this helper when only one side has a status, so the lines below dereference
    // both only when both are present. It does not stop the calling test.
    ASSERT_EQ(actual.mSerializationStatus.has_value(), expected.mSerializationStatus.has_value());
    if (actual.mSerializationStatus) {
        EXPECT_EQ(actual.mSerializationStatus->mMode, expected.mSerializationStatus->mMode);
        EXPECT_EQ(actual.mSerializationStatus->mPercentComplete, expected.mSerializationStatus->mPercentComplete);
    }
}

// A false result means that the action does not apply itself, not that the state stayed equal:
// SetExecutionState returns true even for Stopped -> Stopped. The state is therefore compared as
// well.
TEST(NodeActionsTest, ActionsCarriedOutByThunksLeaveTheStateAlone) {
    for (const auto& action : AllActions()) {
        if (action.appliesItself) {
            continue;
        }
        SCOPED_TRACE(action.typeName);
        const auto original = BusyNodeState();
        auto state = BusyNodeState();
        EXPECT_FALSE(action.make()->Apply(*state));
        ExpectSameNodeState(*state, *original);
    }
}

// A failed dynamic_cast to a reference throws std::bad_cast, which is the refusal expected here.
// The actions are default-constructed, so the wrong state type has to be noticed before the
// fields: a default Connect, with its empty port name, must still end in bad_cast and not in a
// port error.
TEST(NodeActionsTest, ActionsThatApplyThemselvesRefuseAStateThatIsNotANodeState) {
    ProgressState notANode;
    for (const auto& action : AllActions()) {
        if (!action.appliesItself) {
            continue;
        }
        SCOPED_TRACE(action.typeName);
        EXPECT_THROW(action.make()->Apply(notANode), std::bad_cast);
    }
}

TEST(NodeActionsTest, DefaultConstructedActionsHoldEmptyFields) {
    EXPECT_EQ(SetExecutionState().mState, NodeExecutionState::Invalid);
    EXPECT_EQ(SetExecutionPriority().mPriority, 0u);
    EXPECT_EQ(SetExecutionPriorityPrivate().mPriority, 0u);
    EXPECT_EQ(SetMemoryBytes().mMemoryBytes, 0u);
    EXPECT_TRUE(SetName().mName.empty());
    const Connect connect;
    EXPECT_EQ(connect.mPortDirection, PortDirection::Input);
    EXPECT_TRUE(connect.mPortName.empty());
    EXPECT_EQ(connect.mIndex, 0u);
    EXPECT_TRUE(StartSerialization().mPath.empty());
    EXPECT_EQ(StartSerialization().mWriteMode, WriteMode::Overwrite);
    EXPECT_TRUE(StartDeserialization().mPath.empty());
    EXPECT_FALSE(StartDeserialization().mReadInterval.has_value());
    // An empty std::function converts to false; calling it would throw std::bad_function_call.
    EXPECT_FALSE(FunctionAction().mFunction);
    EXPECT_EQ(StoppedKernelAction().mAction, nullptr);
    EXPECT_FALSE(StoppedKernelAction().mFunction);
}

TEST(NodeActionsTest, StoppedKernelActionDoesNotOwnItsInnerAction) {
    auto inner = std::make_unique<SetName>();
    inner->mName = "inner";
    auto captured = std::make_shared<int>(5);
    {
        StoppedKernelAction action;
        action.mAction = inner.get();
        action.mFunction = [captured] {};
        const StoppedKernelAction copy = action;
        // Copying the action copies the pointer, so both actions refer to the same inner object.
        EXPECT_EQ(copy.mAction, inner.get());
        // One count belongs to the local variable, one to the lambda inside action and one to the
        // lambda inside copy, which makes 3. The copy thus has a function of its own.
        EXPECT_EQ(captured.use_count(), 3);
    }
    // The functions went with the actions; the inner action is still the caller's.
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_EQ(inner->mName, "inner");
}

// ---- Execution state machine

struct TransitionCase {
    NodeExecutionState current;
    NodeExecutionState requested;
    // When empty, Apply must throw and the node must stay in its current state.
    std::optional<NodeExecutionState> result; // empty: refused
    // Compared only for refused transitions; the accepted rows leave it blank.
    std::string message;
};

constexpr auto kInvalid = NodeExecutionState::Invalid;
constexpr auto kStopped = NodeExecutionState::Stopped;
constexpr auto kExecuting = NodeExecutionState::Executing;
const std::string kToInvalid = "Only Stopped->Invalid is a valid transition to NodeExecutionState::Invalid";
const std::string kToExecuting = "Only Stopped->Executing is a valid transition to NodeExecutionState::Executing";

// Covers all nine pairs of the three states. Two are refused, Invalid -> Executing and Executing
// -> Invalid, so a node has to pass through Stopped between them. Asking for the state the node
// already has is accepted and returns true.
TEST(NodeActionsTest, ExecutionStateFollowsTheTransitionTable) {
    const TransitionCase cases[] = {
        {kInvalid, kInvalid, kInvalid, ""},
        {kInvalid, kStopped, kStopped, ""},
        {kInvalid, kExecuting, std::nullopt, kToExecuting},
        {kStopped, kInvalid, kInvalid, ""},
        {kStopped, kStopped, kStopped, ""},
        {kStopped, kExecuting, kExecuting, ""},
        {kExecuting, kInvalid, std::nullopt, kToInvalid},
        {kExecuting, kStopped, kStopped, ""},
        {kExecuting, kExecuting, kExecuting, ""},
    };
    for (const auto& transition : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(transition.current)) + " -> " +
                     std::to_string(static_cast<int>(transition.requested)));
        auto state = BusyNodeState();
        state->mExecutionState = transition.current;
        auto expected = BusyNodeState();
        // For a refused row value_or falls back to the starting state: Executing -> Invalid has no
        // result, so Executing is expected afterwards.
        expected->mExecutionState = transition.result.value_or(transition.current);

        SetExecutionState action;
        action.mState = transition.requested;
        if (transition.result) {
            EXPECT_TRUE(action.Apply(*state));
        } else {
            EXPECT_EQ(RuntimeErrorMessage([&] { action.Apply(*state); }), transition.message);
        }
        // Runs for accepted and refused rows alike, so a transition that throws after changing a
        // field is caught too.
        ExpectSameNodeState(*state, *expected);
    }
}

// Three starting states and three unknown values give nine runs with the same message each time,
// so the refusal does not depend on where the node stands.
TEST(NodeActionsTest, ExecutionStateOutsideTheEnumerationIsRefused) {
    for (const auto current : {kInvalid, kStopped, kExecuting}) {
        // The int64_t wrappers give the elements one common type, without which the braced list
        // cannot be deduced in a range-based for.
        for (const int64_t requested : {int64_t{3}, int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
            SCOPED_TRACE(std::to_string(requested));
            NodeState state;
            state.mExecutionState = current;
            SetExecutionState action;
            action.mState = static_cast<NodeExecutionState>(requested);
            EXPECT_EQ(RuntimeErrorMessage([&] { action.Apply(state); }), "Unknown mExecutionState");
            EXPECT_EQ(state.mExecutionState, current);
        }
    }
}

// ---- Field setters

TEST(NodeActionsTest, SettersChangeOnlyTheirField) {
    // The two states change in step: each action is applied to state, then the same field is set
    // by hand in expected. The comparison fails when the field was not set and also when some
    // other field moved. The changes add up over the four steps, so a later setter that undid an
    // earlier one would show.
    auto state = BusyNodeState();
    auto expected = BusyNodeState();

    SetExecutionPriorityPrivate priority;
    priority.mPriority = kMaxU64;
    EXPECT_TRUE(priority.Apply(*state));
    expected->mExecutionPriority = kMaxU64;
    ExpectSameNodeState(*state, *expected);

    SetMemoryBytes memory;
    // 2^40 does not fit into 32 bits; cut down to them it would become 0.
    memory.mMemoryBytes = uint64_t{1} << 40;
    EXPECT_TRUE(memory.Apply(*state));
    expected->mMemoryBytes = uint64_t{1} << 40;
    ExpectSameNodeState(*state, *expected);

    SetName name;
    name.mName = "renamed node";
    EXPECT_TRUE(name.Apply(*state));
    expected->mName = "renamed node";
    ExpectSameNodeState(*state, *expected);

    SetSerializationStatus status;
    status.mSerializationStatus = {SerializationMode::DeserializationComplete, 100.0};
    EXPECT_TRUE(status.Apply(*state));
    expected->mSerializationStatus = status.mSerializationStatus;
    ExpectSameNodeState(*state, *expected);
}

// Starts from a default NodeState, whose optional status is empty, so this covers the step from
// absent to present that BusyNodeState cannot show. Zero percent still counts as a present status.
TEST(NodeActionsTest, SetSerializationStatusMakesTheStatusPresent) {
    NodeState state;
    ASSERT_FALSE(state.mSerializationStatus.has_value());
    SetSerializationStatus action;
    action.mSerializationStatus = {SerializationMode::Deserializing, 0.0};
    EXPECT_TRUE(action.Apply(state));
    ASSERT_TRUE(state.mSerializationStatus.has_value());
    EXPECT_EQ(state.mSerializationStatus->mMode, SerializationMode::Deserializing);
    EXPECT_EQ(state.mSerializationStatus->mPercentComplete, 0.0);
}

// ---- Port connections

class NodeActionsPortTest : public ::testing::Test {
protected:
    // The lengths are 1, 3, 0 and 2 with nothing attached, and an index is valid only below the
    // length, so "none" has no valid index. GoogleTest builds a new fixture for each test, so
    // connections made in one test do not reach the next.
    NodeActionsPortTest() {
        mState.mInputPorts["in"] = PortDescription{1, {"Tervan::Graph::JsonData"}, {}};
        mState.mInputPorts["triple"] = PortDescription{3, {}, {}};
        mState.mInputPorts["none"] = PortDescription{0, {}, {}};
        mState.mOutputPorts["out"] = PortDescription{2, {}, {}};
    }

    // Works for Connect and Disconnect because both have the same three fields. The action's
    // exception is passed on, which lets the callers check its message.
    template <typename T>
    bool Apply(PortDirection direction, const std::string& name, uint64_t index) {
        T action;
        action.mPortDirection = direction;
        action.mPortName = name;
        action.mIndex = index;
        return action.Apply(mState);
    }
    bool ConnectInput(const std::string& name, uint64_t index) {
        return Apply<Connect>(PortDirection::Input, name, index);
    }
    bool DisconnectInput(const std::string& name, uint64_t index) {
        return Apply<Disconnect>(PortDirection::Input, name, index);
    }
    // Looks at input ports only. The reference points into mState and so follows later changes,
    // and at() throws for an unknown name where operator[] would add a port.
    const std::vector<uint64_t>& Attached(const std::string& name) {
        return mState.mInputPorts.at(name).mAttachedIndexes;
    }

    NodeState mState;
};

TEST_F(NodeActionsPortTest, ConnectAppendsAndRefusesAnOccupiedIndex) {
    EXPECT_TRUE(ConnectInput("in", 0));
    // The braces make a vector with the single element 0; parentheses would make an empty one.
    EXPECT_EQ(Attached("in"), std::vector<uint64_t>{0});
    EXPECT_EQ(RuntimeErrorMessage([&] { ConnectInput("in", 0); }), "specified port index is already occupied");
    // The port has length 1, so index 0 is its only one; 1 equals the length and fails the range
    // check.
    EXPECT_EQ(RuntimeErrorMessage([&] { ConnectInput("in", 1); }), "specified port index is out of range");
    EXPECT_EQ(Attached("in"), std::vector<uint64_t>{0});
}

// The attached list is kept in order of connection, not sorted. Connecting 2, 0, 1 gives {2, 0,
// 1}; disconnecting 0 takes out the value 0 and leaves {2, 1}, where removing position 0 would
// leave {0, 1}. Connecting 0 again puts it at the end, not back in its old place.
TEST_F(NodeActionsPortTest, ConnectionsKeepTheirOrderAcrossDisconnects) {
    EXPECT_TRUE(ConnectInput("triple", 2));
    EXPECT_TRUE(ConnectInput("triple", 0));
    EXPECT_TRUE(ConnectInput("triple", 1));
    // The outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(Attached("triple"), (std::vector<uint64_t>{2, 0, 1}));
    EXPECT_TRUE(DisconnectInput("triple", 0));
    EXPECT_EQ(Attached("triple"), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(RuntimeErrorMessage([&] { DisconnectInput("triple", 0); }), "specified port index is not connected");
    EXPECT_EQ(Attached("triple"), (std::vector<uint64_t>{2, 1}));
    EXPECT_TRUE(ConnectInput("triple", 0));
    EXPECT_EQ(Attached("triple"), (std::vector<uint64_t>{2, 1, 0}));
}

TEST_F(NodeActionsPortTest, OutputConnectionsChangeOnlyTheOutputPorts) {
    EXPECT_TRUE((Apply<Connect>(PortDirection::Output, "out", 1)));
    EXPECT_EQ(mState.mOutputPorts.at("out").mAttachedIndexes, std::vector<uint64_t>{1});
    EXPECT_TRUE(Attached("in").empty());
    EXPECT_TRUE((Apply<Disconnect>(PortDirection::Output, "out", 1)));
    // The port itself stays after its last connection is gone; otherwise at() would throw here.
    EXPECT_TRUE(mState.mOutputPorts.at("out").mAttachedIndexes.empty());
}

struct RefusedConnectionCase {
    std::string description;
    // True runs Connect, false runs Disconnect.
    bool connect;
    PortDirection direction;
    std::string portName;
    uint64_t index;
    std::string message;
};

// The expected order is port name, then index range, then occupied or connected. "missing" with
// the largest index fails both of the first two checks and must report the name.
TEST_F(NodeActionsPortTest, RefusedConnectionsReportTheFirstFailedCheckAndChangeNothing) {
    // Index 5 stands attached to a port of length 1, so only the order of the checks decides the message.
    mState.mInputPorts["stale"] = PortDescription{1, {}, {5}};
    const auto kInput = PortDirection::Input;
    const auto kOutput = PortDirection::Output;
    // In the "stale" rows 5 is not below the length 1, so both actions must report the range. If
    // the range came later, Connect would call the index occupied and Disconnect would find it
    // connected and remove it.
    const RefusedConnectionCase cases[] = {
        {"input named like an output port", true, kInput, "out", 0, "specified port does not exist"},
        {"output named like an input port", true, kOutput, "in", 0, "specified port does not exist"},
        {"missing port with a bad index", true, kInput, "missing", kMaxU64, "specified port does not exist"},
        {"name differing in case", true, kInput, "In", 0, "specified port does not exist"},
        {"disconnect of a missing port", false, kInput, "missing", 0, "specified port does not exist"},
        {"index equal to the length", true, kInput, "triple", 3, "specified port index is out of range"},
        {"largest index", true, kInput, "triple", kMaxU64, "specified port index is out of range"},
        {"port without indexes", true, kInput, "none", 0, "specified port index is out of range"},
        {"range before occupancy", true, kInput, "stale", 5, "specified port index is out of range"},
        {"range before connection", false, kInput, "stale", 5, "specified port index is out of range"},
        {"disconnect of a free index", false, kInput, "triple", 1, "specified port index is not connected"},
        {"direction outside the enumeration", true, static_cast<PortDirection>(2), "in", 0, "unknown port direction"},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.description);
        // Taken anew for each case, since the cases share the fixture's state; a case that changes
        // it is then reported alone and does not make the following ones fail.
        const auto inputsBefore = mState.mInputPorts;
        const auto outputsBefore = mState.mOutputPorts;
        const std::string message = RuntimeErrorMessage([&] {
            // Both branches return a bool that is dropped, as only the exception counts here.
            refused.connect ? Apply<Connect>(refused.direction, refused.portName, refused.index)
                            : Apply<Disconnect>(refused.direction, refused.portName, refused.index);
        });
        EXPECT_EQ(message, refused.message);
        EXPECT_EQ(mState.mInputPorts, inputsBefore);
        EXPECT_EQ(mState.mOutputPorts, outputsBefore);
    }
}

// ---- JSON converters

class NodeActionsConverterTest : public ::testing::Test {
protected:
    // The document is destroyed when this returns, so the object must own its strings. A path that
    // still pointed into the document would be dangling when a test compares it.
    std::unique_ptr<Tervan::ConvertableObject> Read(JsonConverter& converter, const std::string& text) {
        const auto document = Parse(text);
        return converter.FromJson(document, mRegistry);
    }
    template <typename T>
    std::unique_ptr<T> ReadAs(JsonConverter& converter, const std::string& text) {
        auto object = Read(converter, text);
        auto* typed = dynamic_cast<T*>(object.get());
        // EXPECT_NE is followed by a return because the ASSERT macros cannot be used in a function
        // that returns a value. Callers therefore check for null themselves.
        EXPECT_NE(typed, nullptr) << text;
        if (typed == nullptr) {
            return nullptr;
        }
        // Ownership moves only after the cast has succeeded; on the early return above, object
        // still frees what it holds.
        object.release();
        return std::unique_ptr<T>(typed);
    }
    // Gives the JSON as one compact text, so the tests check member order and the absence of extra
    // members in one comparison.
    std::string Write(JsonConverter& converter, const Tervan::ConvertableObject& object) {
        return Compact(converter.ToJson(object, mRegistry));
    }

    // Stays empty of setup: the three converters below take a registry because the interface asks
    // for one, but do not use it.
    ConverterRegistry mRegistry;
    SetSerializationStatusJsonConverter mStatusConverter;
    StartSerializationActionJsonConverter mSerializationConverter;
    StartDeserializationActionJsonConverter mDeserializationConverter;
};

TEST_F(NodeActionsConverterTest, ConvertersServeTheirActionsAndRefuseOtherObjects) {
    EXPECT_EQ(mStatusConverter.GetTypeId(), SetSerializationStatus::TypeId());
    EXPECT_EQ(mSerializationConverter.GetTypeId(), StartSerialization::TypeId());
    EXPECT_EQ(mDeserializationConverter.GetTypeId(), StartDeserialization::TypeId());
    const SetName other;
    EXPECT_THROW(mStatusConverter.ToJson(other, mRegistry), std::bad_cast);
    EXPECT_THROW(mSerializationConverter.ToJson(other, mRegistry), std::bad_cast);
    EXPECT_THROW(mDeserializationConverter.ToJson(other, mRegistry), std::bad_cast);
}

// The whole text is compared, so a "type" member in the output would fail the test. The result is
// then read back through the same converter, and 37.5 is exact in binary, so plain equality is
// enough.
TEST_F(NodeActionsConverterTest, SerializationStatusIsWrittenWithoutTypeAndReadBack) {
    SetSerializationStatus action;
    action.mSerializationStatus = {SerializationMode::Deserializing, 37.5};
    const std::string text = Write(mStatusConverter, action);
    EXPECT_EQ(text, R"({"serializationStatus":{"mode":"Deserializing","percentComplete":37.5}})");

    const auto read = ReadAs<SetSerializationStatus>(mStatusConverter, text);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetTypeId(), SetSerializationStatus::TypeId());
    EXPECT_EQ(read->mSerializationStatus.mMode, SerializationMode::Deserializing);
    EXPECT_EQ(read->mSerializationStatus.mPercentComplete, 37.5);
}

// The "type" names another action, yet a status comes back, because the converter never looks at
// that member. The percentage is the integer 100 and is read as 100.0.
TEST_F(NodeActionsConverterTest, SerializationStatusReadIgnoresTypeAndTakesAnyNumber) {
    const auto read = ReadAs<SetSerializationStatus>(
        mStatusConverter, R"({"type":"Tervan::Graph::NodeActions::StartSerialization",)"
                          R"("serializationStatus":{"mode":"SerializationComplete","percentComplete":100}})");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->mSerializationStatus.mMode, SerializationMode::SerializationComplete);
    EXPECT_EQ(read->mSerializationStatus.mPercentComplete, 100.0);
}

struct ReadErrorCase {
    std::string json;
    std::string message;
};

// Each text must be refused with exactly the given message. Parsing happens outside the checked
// lambda, so a text that is not valid JSON cannot pass for a refusal by the converter.
void ExpectReadErrors(JsonConverter& converter,
                      const ConverterRegistry& registry,
                      const std::vector<ReadErrorCase>& cases) {
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.json);
        const auto document = Parse(refused.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { converter.FromJson(document, registry); }), refused.message);
    }
}

// The first three rows and the last are refused by the converter's own check, as a root array has
// no member to find. The others get past it and fail on a field inside the status. Mode names are
// matched by case: "serializing" is unknown.
TEST_F(NodeActionsConverterTest, SerializationStatusReadErrors) {
    ExpectReadErrors(
        mStatusConverter, mRegistry,
        {
            {R"({})", "json schema invalid"},
            {R"({"serializationStatus":null})", "json schema invalid"},
            {R"({"serializationStatus":[]})", "json schema invalid"},
            {R"({"serializationStatus":{"percentComplete":1}})", "json value is not a string"},
            {R"({"serializationStatus":{"mode":2,"percentComplete":1}})", "json value is not a string"},
            {R"({"serializationStatus":{"mode":"serializing","percentComplete":1}})", "No such value"},
            {R"({"serializationStatus":{"mode":"Serializing"}})", "json value is not a double"},
            {R"({"serializationStatus":{"mode":"Serializing","percentComplete":"1"}})", "json value is not a double"},
            {R"([])", "json schema invalid"},
        });
}

// Modes are written by name, and 4 has none. Writing throws and does not fall back to a number,
// which reading would refuse anyway.
TEST_F(NodeActionsConverterTest, SerializationStatusWithAModeOutsideTheEnumerationCannotBeWritten) {
    SetSerializationStatus action;
    action.mSerializationStatus.mMode = static_cast<SerializationMode>(4);
    EXPECT_EQ(RuntimeErrorMessage([&] { Write(mStatusConverter, action); }), "No such string");
}

TEST_F(NodeActionsConverterTest, StartSerializationIsWrittenWithoutTypeAndReadBack) {
    struct Case {
        std::string path;
        WriteMode mode;
        std::string golden;
    };
    // The golden texts are raw strings and show the JSON escapes as written. In the last row the
    // path C:\tmp\"q".bin comes out with each backslash doubled and a backslash before each quote.
    const Case cases[] = {
        {"x", WriteMode::Append, R"({"path":"x","writeMode":"Append"})"},
        {"/data/capture 1.bin", WriteMode::Overwrite, R"({"path":"/data/capture 1.bin","writeMode":"Overwrite"})"},
        {"", WriteMode::Overwrite, R"({"path":"","writeMode":"Overwrite"})"},
        {"C:\\tmp\\\"q\".bin", WriteMode::Append, R"({"path":"C:\\tmp\\\"q\".bin","writeMode":"Append"})"},
    };
    for (const auto& serialization : cases) {
        SCOPED_TRACE(serialization.golden);
        StartSerialization action;
        action.mPath = serialization.path;
        action.mWriteMode = serialization.mode;
        const std::string text = Write(mSerializationConverter, action);
        EXPECT_EQ(text, serialization.golden);
        const auto read = ReadAs<StartSerialization>(mSerializationConverter, text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->GetTypeId(), StartSerialization::TypeId());
        EXPECT_EQ(read->mPath, serialization.path);
        EXPECT_EQ(read->mWriteMode, serialization.mode);
    }
}

TEST_F(NodeActionsConverterTest, StartSerializationReadTakesTheClientsForm) {
    // The first text has a "type" and the second has none; both are read, since the converter does
    // not look at it.
    const auto append = ReadAs<StartSerialization>(
        mSerializationConverter,
        R"({"type":"Tervan::Graph::NodeActions::StartSerialization","path":"x","writeMode":"Append"})");
    ASSERT_NE(append, nullptr);
    EXPECT_EQ(append->mPath, "x");
    EXPECT_EQ(append->mWriteMode, WriteMode::Append);

    // Without a write mode the file is overwritten.
    const auto overwrite = ReadAs<StartSerialization>(mSerializationConverter, R"({"path":"y"})");
    ASSERT_NE(overwrite, nullptr);
    EXPECT_EQ(overwrite->mPath, "y");
    EXPECT_EQ(overwrite->mWriteMode, WriteMode::Overwrite);
}

// The mode must match a name exactly, so a lower-case first letter or a trailing space is refused.
// A null mode is an error and does not select the default; only leaving the member out does.
TEST_F(NodeActionsConverterTest, StartSerializationReadErrors) {
    ExpectReadErrors(mSerializationConverter, mRegistry,
                     {
                         {R"({"writeMode":"Append"})", "json value is not a string"},
                         {R"({"path":null})", "json value is not a string"},
                         {R"({"path":7,"writeMode":"Append"})", "json value is not a string"},
                         {R"({"path":["x"]})", "json value is not a string"},
                         {R"({"path":"x","writeMode":"append"})", "No such value"},
                         {R"({"path":"x","writeMode":"Overwrite "})", "No such value"},
                         {R"({"path":"x","writeMode":""})", "No such value"},
                         {R"({"path":"x","writeMode":1})", "json value is not a string"},
                         {R"({"path":"x","writeMode":null})", "json value is not a string"},
                     });
}

// One value is too large and one negative, so a check with only an upper bound would not pass.
TEST_F(NodeActionsConverterTest, StartSerializationWithAWriteModeOutsideTheEnumerationCannotBeWritten) {
    for (const int32_t mode : {2, -1}) {
        StartSerialization action;
        action.mPath = "x";
        action.mWriteMode = static_cast<WriteMode>(mode);
        EXPECT_EQ(RuntimeErrorMessage([&] { Write(mSerializationConverter, action); }), "No such string");
    }
}

TEST_F(NodeActionsConverterTest, StartDeserializationIsWrittenWithoutTypeAndReadBack) {
    // The two extremes would not survive a detour through double, where 9223372036854775807 rounds
    // up to 9223372036854775808.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        std::optional<Tervan::SampleInterval> interval;
        std::string golden;
    };
    // The first two rows keep apart no interval, which writes no member, and the interval {0, 0},
    // which is written in full. Since each text is read back and the optionals are compared,
    // mixing them up in either direction fails.
    const Case cases[] = {
        {std::nullopt, R"({"path":"p"})"},
        {Tervan::SampleInterval{0, 0}, R"({"path":"p","readInterval":{"begin":0,"end":0}})"},
        {Tervan::SampleInterval{-5, 9}, R"({"path":"p","readInterval":{"begin":-5,"end":9}})"},
        {Tervan::SampleInterval{kMin, kMax},
         R"({"path":"p","readInterval":{"begin":-9223372036854775808,"end":9223372036854775807}})"},
    };
    for (const auto& deserialization : cases) {
        SCOPED_TRACE(deserialization.golden);
        StartDeserialization action;
        action.mPath = "p";
        action.mReadInterval = deserialization.interval;
        const std::string text = Write(mDeserializationConverter, action);
        EXPECT_EQ(text, deserialization.golden);
        const auto read = ReadAs<StartDeserialization>(mDeserializationConverter, text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->GetTypeId(), StartDeserialization::TypeId());
        EXPECT_EQ(read->mPath, "p");
        EXPECT_EQ(read->mReadInterval, deserialization.interval);
    }
}

TEST_F(NodeActionsConverterTest, StartDeserializationReadsTheIntervalForms) {
    struct Case {
        std::string readInterval; // empty: member absent
        std::optional<Tervan::SampleInterval> expected;
    };
    // The last row shows that the order of the bounds does not matter and that an unknown member
    // is passed over.
    const Case cases[] = {
        {"", std::nullopt},
        {"null", std::nullopt},
        {"{}", Tervan::SampleInterval{0, 0}},
        {"[]", Tervan::SampleInterval{0, 0}},
        {R"({"begin":3,"end":4})", Tervan::SampleInterval{3, 4}},
        {R"({"end":4,"begin":-3,"other":true})", Tervan::SampleInterval{-3, 4}},
    };
    for (const auto& form : cases) {
        SCOPED_TRACE(form.readInterval);
        // Builds the text around the form under test: "null" gives ,"readInterval":null before the
        // closing brace, and a blank form leaves out both the comma and the member. std::string()
        // gives the two branches of the conditional the same type.
        const std::string text =
            R"({"type":"Tervan::Graph::NodeActions::StartDeserialization","path":"in.bin")" +
            (form.readInterval.empty() ? std::string() : R"(,"readInterval":)" + form.readInterval) + "}";
        const auto read = ReadAs<StartDeserialization>(mDeserializationConverter, text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->mPath, "in.bin");
        EXPECT_EQ(read->mReadInterval, form.expected);
    }
}

// The bounds must be integers within int64_t: 1.5 is refused, and so is 9223372036854775808, one
// more than the largest value. Anything other than null, an object or the empty array is refused
// as a whole, so false does not count as "no interval".
TEST_F(NodeActionsConverterTest, StartDeserializationReadErrors) {
    ExpectReadErrors(
        mDeserializationConverter, mRegistry,
        {
            {R"({"readInterval":{}})", "json value is not a string"},
            {R"({"path":1})", "json value is not a string"},
            {R"({"path":"p","readInterval":{"begin":1}})", "json value is not an int64_t"},
            {R"({"path":"p","readInterval":{"begin":1.5,"end":2}})", "json value is not an int64_t"},
            {R"({"path":"p","readInterval":{"begin":0,"end":9223372036854775808}})", "json value is not an int64_t"},
            {R"({"path":"p","readInterval":[1,2]})", "json schema invalid"},
            {R"({"path":"p","readInterval":0})", "json schema invalid"},
            {R"({"path":"p","readInterval":"0-9"})", "json schema invalid"},
            {R"({"path":"p","readInterval":false})", "json schema invalid"},
        });
}

// Uses the generic converter, which goes through the action's own FromValue and ToValue. That is
// why "type" is written here, unlike in the three converters above. FromValue reads nothing, so
// the "ignored" member is accepted on input and is gone from the output.
TEST_F(NodeActionsConverterTest, StartExecutionTravelsAsItsTypeOnly) {
    Tervan::ToFromJsonConverter<StartExecution> converter;
    const auto document = Parse(R"({"type":"Tervan::Graph::NodeActions::StartExecution","ignored":{"deep":[1,2]}})");
    const auto read = converter.FromJson(document, mRegistry);
    ASSERT_NE(dynamic_cast<StartExecution*>(read.get()), nullptr);
    EXPECT_EQ(Compact(converter.ToJson(*read, mRegistry)), R"({"type":"Tervan::Graph::NodeActions::StartExecution"})");
}

} // namespace
