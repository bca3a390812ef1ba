/*
 * Pins the JSON forms of node and graph states, of the records inside them and of enumerations,
 * along with the exact error for each malformed input. Writers are checked by comparing compact
 * text, which fixes member order and number format. Readers are checked by parsing that text again
 * and comparing the records. Refusals start from a valid document, change one place at a time and
 * pass through ExpectRefused, which compares exception type and message. A local state class with
 * its own converter covers the state bases together, and the graph tests use a registry that finds
 * a converter for each node.
 */
#include "support/JsonTestSupport.h"
#include "graph/state/StateJson.h"

#include "graph/state/AnalogState.h"
#include "graph/state/CloneStateRecord.h"
#include "graph/state/GraphState.h"
#include "graph/state/GraphStateJsonConverter.h"
#include "graph/state/NodeCategory.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "graph/serialization/SerializationMode.h"
#include "graph/actions/signal/SetValueConfigurationJsonConverter.h"
#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace {

using TestSupport::Compact;
using TestSupport::Parse;

using namespace Tervan::Graph;
using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::JsonToString;

// 18446744073709551615, which fits neither a signed 64-bit integer nor a double exactly; it comes
// through only if ids and sizes stay unsigned 64-bit integers all the way.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// Which exception a refusal must be, besides its message.
enum class Kind { Runtime, SchemaInvalid, InvalidArgument, OutOfRange };

// Runs `action` and demands one exception of the given kind with exactly this message. The
// handlers are tried from top to bottom, so the particular types must stand before
// std::runtime_error and std::exception, or a broader handler would take them and the kind could
// not be told. Every outcome is recorded as a non-fatal failure, so a loop over cases goes on to
// the next one.
void ExpectRefused(const std::function<void()>& action,
                   Kind kind,
                   const std::string& message,
                   const std::string& context) {
    try {
        action();
        // Reached only when `action` returned normally, that is, when the malformed input was
        // accepted.
        ADD_FAILURE() << context << ": nothing thrown, expected " << message;
    } catch (const RapidjsonException& error) {
        EXPECT_EQ(kind, Kind::SchemaInvalid) << context << ": " << error.what();
        // `message` is a std::string, so this compares the characters and not two pointers.
        EXPECT_EQ(error.what(), message) << context;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(kind, Kind::InvalidArgument) << context << ": " << error.what();
        EXPECT_EQ(error.what(), message) << context;
    } catch (const std::out_of_range& error) {
        EXPECT_EQ(kind, Kind::OutOfRange) << context << ": " << error.what();
        EXPECT_EQ(error.what(), message) << context;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(kind, Kind::Runtime) << context << ": " << error.what();
        EXPECT_EQ(error.what(), message) << context;
    } catch (const std::exception& error) {
        // Anything else, such as std::bad_cast or a plain std::logic_error, is a failure whatever
        // kind was expected; the type name helps to find its source.
        ADD_FAILURE() << context << ": unexpected exception " << typeid(error).name() << " " << error.what();
    }
}

// One change to a valid document: the value at `pointer` replaced by the JSON `replacement`, or removed when it is
// null, and the refusal the reader must give for the result.
struct Mutation {
    // A JSON Pointer from the root of the document, such as "/inputPorts/in/length"; each part
    // names a member.
    const char* pointer;
    // Not to be confused: a null C++ pointer removes the member, while the text "null" leaves it
    // there with a JSON null. Readers may treat the two alike, but the table has to say which one
    // is meant.
    const char* replacement;
    Kind kind;
    const char* message;
};

// Parses the valid text anew for every mutation, so changes do not add up from one case to the
// next.
rapidjson::Document Mutated(const std::string& valid, const Mutation& mutation) {
    rapidjson::Document document = Parse(valid);
    if (mutation.replacement == nullptr) {
        // Erase gives false when the pointer finds nothing, so a misspelled path shows up here and
        // not as a puzzling refusal later.
        EXPECT_TRUE(rapidjson::Pointer(mutation.pointer).Erase(document)) << mutation.pointer;
    } else {
        const rapidjson::Document replacement = Parse(mutation.replacement);
        // `replacement` and its allocator are gone at the end of this block while `document` is
        // returned, so the document must not keep references into it.
        Tervan::JsonSetValueByPointer(document, mutation.pointer, replacement);
    }
    return document;
}

// Names the case in failure messages, for example "/name = 7" or "/name = <removed>".
std::string Context(const Mutation& mutation) {
    return std::string(mutation.pointer) + " = " + (mutation.replacement ? mutation.replacement : "<removed>");
}

// A node kind's state combining every base, with a converter of its own as the node kinds write them: one flat
// object with the members of every base, "type" last.
class JsonAnalogStoreLikeState : public virtual AnalogState, public SynchronousState, public StoreState {
public:
    TERVAN_DECLARE_TYPE_ID();
    // This class constructs the shared virtual State, so its id is the one the record carries, and
    // the converter's "type" text comes from it.
    JsonAnalogStoreLikeState() : Tervan::Redux::State(TypeId()) {}
    // SynchronousState and StoreState each override Clone, so the combined class must supply the
    // final one; from here the copy has the whole type.
    std::shared_ptr<Tervan::Redux::State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(JsonAnalogStoreLikeState, "Tests::JsonAnalogStoreLikeState")

class JsonAnalogStoreLikeStateConverter : public Tervan::JsonConverter {
public:
    // The id handed to the base class ties this converter to the state class: a registry holding
    // it can find it for a record of that class or for an object with that "type".
    JsonAnalogStoreLikeStateConverter() : JsonConverter(JsonAnalogStoreLikeState::TypeId()) {}

    // Compares the type before reading any member, then lets each base's reader take its members
    // from the same flat object. When several members are bad, the order of the readers decides
    // which error comes out: the value configuration is looked at first, the node members last. An
    // exception destroys the half-filled state.
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value, const ConverterRegistry&) override {
        if (Tervan::StringAtPointer(value, "/type") != JsonAnalogStoreLikeState::TypeId().GetName()) {
            throw std::runtime_error("unexpected type id");
        }
        auto state = std::make_unique<JsonAnalogStoreLikeState>();
        AnalogStateFromJson(*state, value);
        SynchronousStateFromJson(*state, value);
        StoreStateFromJson(*state, value);
        NodeStateFromJson(*state, value);
        return state;
    }

    // Mirrors FromJson with one writer for each base. A record of another class makes the
    // reference cast throw std::bad_cast before anything is written.
    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry&) override {
        const auto& state = dynamic_cast<const JsonAnalogStoreLikeState&>(object);
        rapidjson::Document document(rapidjson::kObjectType);
        // The values belong to this document's allocator, which moves out together with the
        // document, so they stay valid for the caller.
        auto& allocator = document.GetAllocator();
        AnalogStateToJson(document, state, allocator);
        SynchronousStateToJson(document, state, allocator);
        StoreStateToJson(document, state, allocator);
        NodeStateToJson(document, state, allocator);
        // AddMember appends without looking for a member of the same name. That is right here,
        // because no base writer adds "type", and it puts "type" last.
        document.AddMember("type", CopyStringToJsonValue(state.GetTypeId().GetName(), allocator), allocator);
        return document;
    }
};

// A node state class nobody registered a converter for.
class UnregisteredState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    // Carries its own id, not NodeState's, so a registry that knows only NodeState has no
    // converter for it.
    UnregisteredState() : Tervan::Redux::State(TypeId()) {}
    std::shared_ptr<Tervan::Redux::State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(UnregisteredState, "Tests::UnregisteredState")

// A converter that reads nothing at all.
class NothingConverter : public Tervan::JsonConverter {
public:
    // Registered under UnregisteredState's id, it makes that type known to a registry while every
    // read gives null. The graph tests use it to reach the refusal "failure to parse node state",
    // which differs from the one for an unknown type.
    NothingConverter() : JsonConverter(UnregisteredState::TypeId()) {}
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value&, const ConverterRegistry&) override {
        return nullptr;
    }
    rapidjson::Document ToJson(const ConvertableObject&, const ConverterRegistry&) override {
        // ExpectRefused has no kind for a plain std::logic_error, so a write that got here by
        // mistake would be reported as unexpected.
        throw std::logic_error("not written in these tests");
    }
};

// Hands both converters to the registry, which owns them from then on. A graph needs the node
// converter too, because each of its nodes is converted through the registry by its own type.
void AddStateConverters(ConverterRegistry& registry) {
    registry.AddConverter(std::make_unique<NodeStateJsonConverter>());
    registry.AddConverter(std::make_unique<GraphStateJsonConverter>());
}

// Takes the vectors by value and moves them in, so callers can pass braced lists directly.
PortDescription MakePortDescription(uint64_t length, std::vector<std::string> types, std::vector<uint64_t> attached) {
    PortDescription port;
    port.mLength = length;
    port.mSupportedDataTypes = std::move(types);
    port.mAttachedIndexes = std::move(attached);
    return port;
}

// Every member set away from its default, one port on each side so that the document's member order is fixed.
void FillNodeState(NodeState& state) {
    // Takes the node part of any state, so a derived record can be filled with it as well; members
    // of the other bases are not touched. The values must match kFullNodeMembers one by one:
    // change both together.
    state.mName = "scope";
    state.mCategory = NodeCategory::Algorithm;
    state.mMemoryBytes = kMaxId;
    state.mExecutionState = NodeExecutionState::Executing;
    state.mExecutionPriority = 7;
    state.mApiProvided = "Tervan::Graph::DigitalStoreApi";
    AcceptedApis apis;
    apis.mCompatibleTypes = {"A", "B"};
    // The -1 shows that connected indexes are signed, unlike the attached indexes of a port.
    apis.mConnectedIndexes = {-1, 3};
    apis.mHighestValidIndex = 4;
    state.mApisAccepted = apis;
    state.mInputPorts = {{"in", MakePortDescription(2, {"Tervan::Graph::VectorData"}, {1, 0})}};
    state.mOutputPorts = {{"out", MakePortDescription(1, {}, {})}};
    // 12.5 has an exact binary form, so its text is the same after every write.
    state.mSerializationStatus = SerializationStatus{SerializationMode::DeserializationComplete, 12.5};
}

// The members alone, without braces and without "type". The node converter puts "type" before
// them, the graph converter puts its own members before them, and the test that writes twice adds
// a member after them.
const std::string kFullNodeMembers =
    R"("name":"scope","category":"Algorithm","memoryBytes":18446744073709551615,"executionState":"Executing",)"
    R"("executionPriority":7,"apiProvided":"Tervan::Graph::DigitalStoreApi",)"
    R"("apisAccepted":{"compatibleTypes":["A","B"],"connectedIndexes":[-1,3],"highestValidIndex":4},)"
    R"("inputPorts":{"in":{"length":2,"supportedDataTypes":["Tervan::Graph::VectorData"],"attachedIndexes":[1,0]}},)"
    R"("outputPorts":{"out":{"length":1,"supportedDataTypes":[],"attachedIndexes":[]}},)"
    R"("serializationStatus":{"mode":"DeserializationComplete","percentComplete":12.5})";

// What a default-constructed node gives. The three optional members are written as null and not
// left out, and the port maps appear as empty objects.
const std::string kDefaultNodeMembers =
    R"("name":"unnamed","category":"Node","memoryBytes":0,"executionState":"Invalid","executionPriority":0,)"
    R"("apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},"serializationStatus":null)";

// Objects of namespace scope in one source file are initialized in the order of their definitions,
// so this must stay below kFullNodeMembers.
const std::string kFullNodeDocument = R"({"type":"Tervan::Graph::NodeState",)" + kFullNodeMembers + "}";

// Compares only the node part, also for graphs and derived states; the callers check the rest
// themselves.
void ExpectSameNodeState(const NodeState& expected, const NodeState& actual) {
    EXPECT_EQ(actual.mName, expected.mName);
    EXPECT_EQ(actual.mCategory, expected.mCategory);
    EXPECT_EQ(actual.mMemoryBytes, expected.mMemoryBytes);
    EXPECT_EQ(actual.mExecutionState, expected.mExecutionState);
    EXPECT_EQ(actual.mExecutionPriority, expected.mExecutionPriority);
    EXPECT_EQ(actual.mApiProvided, expected.mApiProvided);
    // Fatal on purpose of order: the block below dereferences `actual`'s optional after looking
    // only at `expected`, so both must agree on having a value. The same holds for the
    // serialization status further down.
    ASSERT_EQ(actual.mApisAccepted.has_value(), expected.mApisAccepted.has_value());
    if (expected.mApisAccepted) {
        EXPECT_EQ(actual.mApisAccepted->mCompatibleTypes, expected.mApisAccepted->mCompatibleTypes);
        EXPECT_EQ(actual.mApisAccepted->mConnectedIndexes, expected.mApisAccepted->mConnectedIndexes);
        EXPECT_EQ(actual.mApisAccepted->mHighestValidIndex, expected.mApisAccepted->mHighestValidIndex);
    }
    EXPECT_EQ(actual.mInputPorts, expected.mInputPorts);
    EXPECT_EQ(actual.mOutputPorts, expected.mOutputPorts);
    ASSERT_EQ(actual.mSerializationStatus.has_value(), expected.mSerializationStatus.has_value());
    if (expected.mSerializationStatus) {
        EXPECT_EQ(actual.mSerializationStatus->mMode, expected.mSerializationStatus->mMode);
        EXPECT_EQ(actual.mSerializationStatus->mPercentComplete, expected.mSerializationStatus->mPercentComplete);
    }
}

// ---- Enumerations ----

template <typename Enum>
void ExpectNamesRoundTrip(const std::vector<std::pair<Enum, std::string>>& table) {
    // Takes each pair through four steps: enumerator to name, enumerator to JSON string, its text
    // in quotes, and back to the enumerator. A renamed enumerator fails here before it can make
    // older documents unreadable.
    for (const auto& [value, name] : table) {
        EXPECT_EQ(EnumToString(value), name);
        const rapidjson::Value json = EnumToJson(value);
        EXPECT_EQ(Compact(json), "\"" + name + "\"");
        Enum read{};
        EnumFromJson(read, &json);
        EXPECT_EQ(read, value) << name;
    }
}

TEST(EnumerationJsonTest, EveryEnumeratorTravelsByItsName) {
    // The names are spelled out as literals because they are the stored form; taking them from the
    // name table would let a rename pass unseen.
    ExpectNamesRoundTrip<NodeExecutionState>({{NodeExecutionState::Invalid, "Invalid"},
                                              {NodeExecutionState::Stopped, "Stopped"},
                                              {NodeExecutionState::Executing, "Executing"}});
    ExpectNamesRoundTrip<NodeCategory>({{NodeCategory::Graph, "Graph"},
                                        {NodeCategory::Node, "Node"},
                                        {NodeCategory::Store, "Store"},
                                        {NodeCategory::Algorithm, "Algorithm"}});
    ExpectNamesRoundTrip<SerializationMode>({{SerializationMode::Serializing, "Serializing"},
                                             {SerializationMode::SerializationComplete, "SerializationComplete"},
                                             {SerializationMode::Deserializing, "Deserializing"},
                                             {SerializationMode::DeserializationComplete, "DeserializationComplete"}});
}

TEST(EnumerationJsonTest, WritingAValueWithoutANameFails) {
    // Values that no enumerator has, above and below the named ones. Writing must throw, since a
    // number or a null in their place could not be read back.
    const std::vector<std::function<void()>> writes = {
        [] { EnumToJson(static_cast<NodeCategory>(4)); },         [] { EnumToJson(static_cast<NodeCategory>(-1)); },
        [] { EnumToJson(static_cast<NodeExecutionState>(3)); },   [] { EnumToJson(static_cast<SerializationMode>(4)); },
        [] { EnumToString(static_cast<SerializationMode>(-7)); },
    };
    for (size_t index = 0; index < writes.size(); ++index) {
        ExpectRefused(writes[index], Kind::Runtime, "No such string", "write " + std::to_string(index));
    }
    NodeState state;
    // The bad category sits inside a larger record: the error must come out of the node writer
    // unchanged. The document starts as null, which the member writers turn into an object first.
    state.mCategory = static_cast<NodeCategory>(99);
    rapidjson::Document document;
    ExpectRefused([&] { NodeStateToJson(document, state, document.GetAllocator()); }, Kind::Runtime, "No such string",
                  "node state with an unnamed category");
}

TEST(EnumerationJsonTest, ReadingComparesTheWholeNameExactly) {
    struct Case {
        const char* json;
        const char* message; // null: reads as Graph
    };
    const Case cases[] = {
        {R"("Graph")", nullptr},
        {R"("graph")", "No such value"},
        {R"("GRAPH")", "No such value"},
        {R"("Graph ")", "No such value"},
        {R"(" Graph")", "No such value"},
        {R"("Grap")", "No such value"},
        {R"("Graph\u0000")", "No such value"},
        {R"("")", "No such value"},
        {"0", "json value is not a string"},
        {"null", "json value is not a string"},
        {R"(["Graph"])", "json value is not a string"},
    };
    for (const Case& test : cases) {
        const rapidjson::Document document = Parse(test.json);
        // Starts at a value that no case names, so a successful read must change it and a refused
        // one must leave it as it was.
        NodeCategory category = NodeCategory::Store;
        if (test.message == nullptr) {
            EnumFromJson(category, &document);
            EXPECT_EQ(category, NodeCategory::Graph);
        } else {
            ExpectRefused([&] { EnumFromJson(category, &document); }, Kind::Runtime, test.message, test.json);
            EXPECT_EQ(category, NodeCategory::Store) << test.json;
        }
    }
    NodeCategory category = NodeCategory::Store;
    // A null pointer is how a failed member lookup arrives, and it gives the same message as a
    // member of the wrong kind.
    ExpectRefused([&] { EnumFromJson(category, nullptr); }, Kind::Runtime, "json value is not a string", "missing");
}

// ---- Plain node state ----

TEST(NodeStateJsonTest, WritesMembersInOrderWithNullForEmptyOptionals) {
    // A plain node contains no other convertible objects, so the converter works here with a
    // registry that has nothing in it.
    ConverterRegistry registry;
    NodeStateJsonConverter converter;
    EXPECT_EQ(converter.GetTypeId(), NodeState::TypeId());

    const NodeState empty;
    EXPECT_EQ(Compact(converter.ToJson(empty, registry)),
              R"({"type":"Tervan::Graph::NodeState",)" + kDefaultNodeMembers + "}");

    NodeState full;
    FillNodeState(full);
    EXPECT_EQ(Compact(converter.ToJson(full, registry)), kFullNodeDocument);
}

TEST(NodeStateJsonTest, ReadsBackWhatItWrote) {
    ConverterRegistry registry;
    NodeStateJsonConverter converter;
    NodeState full;
    FillNodeState(full);
    // With several ports the order of the map, and so of the text, is unspecified. This test
    // therefore compares the records and leaves the text to the test with one port on each side.
    full.mInputPorts["second"] = MakePortDescription(kMaxId, {"x", "y", "z"}, {kMaxId, 0, 5});
    full.mInputPorts["third"] = MakePortDescription(0, {}, {});
    full.mOutputPorts["other"] = MakePortDescription(3, {"w"}, {2});

    const NodeState empty;
    // Both list elements need one common type for the braced list to be deduced; `full` is not
    // const, hence the cast.
    for (const NodeState* original : {&static_cast<const NodeState&>(full), &empty}) {
        const std::string text = Compact(converter.ToJson(*original, registry));
        // The parsed document is a temporary that dies at the end of this statement, so the record
        // must own its strings and vectors by then.
        const std::unique_ptr<ConvertableObject> read = converter.FromJson(Parse(text), registry);
        ASSERT_NE(read, nullptr);
        const auto* state = dynamic_cast<const NodeState*>(read.get());
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(typeid(*state), typeid(NodeState));
        EXPECT_EQ(state->GetTypeId(), NodeState::TypeId());
        ExpectSameNodeState(*original, *state);
    }
}

TEST(NodeStateJsonTest, AbsentOrNullOptionalsReadAsEmpty) {
    // The first pass sets the optionals to JSON null, the second, with a null pointer, removes
    // them. The cast gives both list elements the type const char*.
    for (const char* replacement : {"null", static_cast<const char*>(nullptr)}) {
        rapidjson::Document document = Parse(kFullNodeDocument);
        for (const char* pointer : {"/apiProvided", "/apisAccepted", "/serializationStatus"}) {
            if (replacement == nullptr) {
                rapidjson::Pointer(pointer).Erase(document);
            } else {
                Tervan::JsonSetValueByPointer(document, pointer, rapidjson::Value());
            }
        }
        // Read into a record that has all three, as a reader reusing a record would.
        NodeState state;
        // Filling the record first makes the check meaningful: a reader that simply skipped an
        // absent member would leave the old API name, accepted APIs and status in place.
        FillNodeState(state);
        NodeStateFromJson(state, document);
        EXPECT_FALSE(state.mApiProvided.has_value());
        EXPECT_FALSE(state.mApisAccepted.has_value());
        EXPECT_FALSE(state.mSerializationStatus.has_value());
        EXPECT_EQ(state.mName, "scope");
    }
}

TEST(NodeStateJsonTest, ReadsNumbersOfEitherKindAsPercentage) {
    rapidjson::Document document = Parse(kFullNodeDocument);
    // The document holds 100 as an integer, while the writer would give 100.0. Percentages accept
    // either form; for integer members the opposite does not hold, and 1.0 is refused there.
    Tervan::JsonSetValueByPointer(document, "/serializationStatus/percentComplete", rapidjson::Value(100));
    NodeState state;
    NodeStateFromJson(state, document);
    ASSERT_TRUE(state.mSerializationStatus.has_value());
    EXPECT_EQ(state.mSerializationStatus->mPercentComplete, 100.0);
}

TEST(NodeStateJsonTest, PortsOfTheSameNameKeepTheLaterOne) {
    // The parser keeps both members named "a", and the reader takes them in document order, so
    // length 9 replaces length 1. The document also leaves out the three optional members, which
    // is allowed.
    const rapidjson::Document document =
        Parse(R"({"type":"Tervan::Graph::NodeState","name":"n","category":"Store","memoryBytes":1,)"
              R"("executionState":"Stopped","executionPriority":2,)"
              R"("inputPorts":{"a":{"length":1,"supportedDataTypes":[],"attachedIndexes":[]},)"
              R"("a":{"length":9,"supportedDataTypes":["t"],"attachedIndexes":[8]}},"outputPorts":{}})");
    ConverterRegistry registry;
    // The converter is a temporary, gone after this line; the record it returned does not depend
    // on it.
    const auto read = NodeStateJsonConverter().FromJson(document, registry);
    const auto& state = dynamic_cast<const NodeState&>(*read);
    ASSERT_EQ(state.mInputPorts.size(), 1u);
    EXPECT_EQ(state.mInputPorts.at("a"), MakePortDescription(9, {"t"}, {8}));
    EXPECT_TRUE(state.mOutputPorts.empty());
    EXPECT_EQ(state.mCategory, NodeCategory::Store);
    EXPECT_EQ(state.mExecutionState, NodeExecutionState::Stopped);
}

TEST(NodeStateJsonTest, RefusesMalformedDocumentsWithFixedMessages) {
    constexpr Kind R = Kind::Runtime;
    constexpr Kind S = Kind::SchemaInvalid;
    // The message tells which kind of value the reader wanted, not which member failed, so the
    // pointer in the context is needed to find the case.
    const char* string = "json value is not a string";
    const char* uint64 = "json value is not an uint64_t";
    const char* int64 = "json value is not an int64_t";
    const char* number = "json value is not a double";
    const char* array = "json value is not an array";
    // Whole numbers are judged by how they are written: 1.0 and 1e3 parse as doubles and are no
    // integers. 18446744073709551616 is 2^64, one more than the unsigned range, and
    // 9223372036854775808 is 2^63, one more than the signed range. Where a whole record is
    // replaced by 5, no member is found, so the message is that of the member read first: an array
    // for the accepted APIs, an integer for a port, a string for the status.
    const Mutation mutations[] = {
        {"/type", nullptr, R, string},
        {"/type", "5", R, string},
        {"/type", R"("Tervan::Graph::GraphState")", R, "unexpected type id"},
        {"/type", R"("Tervan::Graph::NodeState ")", R, "unexpected type id"},
        {"/name", nullptr, R, string},
        {"/name", "7", R, string},
        {"/category", R"("graph")", R, "No such value"},
        {"/category", "1", R, string},
        {"/category", nullptr, R, string},
        {"/memoryBytes", "-1", R, uint64},
        {"/memoryBytes", "1.0", R, uint64},
        {"/memoryBytes", "1e3", R, uint64},
        {"/memoryBytes", R"("1")", R, uint64},
        {"/memoryBytes", "18446744073709551616", R, uint64},
        {"/memoryBytes", nullptr, R, uint64},
        {"/executionState", R"("executing")", R, "No such value"},
        {"/executionState", "null", R, string},
        {"/executionPriority", nullptr, R, uint64},
        {"/executionPriority", "true", R, uint64},
        {"/apiProvided", "5", R, string},
        {"/apiProvided", "{}", R, string},
        {"/apisAccepted", "5", R, array},
        {"/apisAccepted/compatibleTypes", R"("A")", R, array},
        {"/apisAccepted/compatibleTypes", nullptr, R, array},
        {"/apisAccepted/compatibleTypes", "[1]", R, string},
        {"/apisAccepted/connectedIndexes", "[1.5]", R, int64},
        {"/apisAccepted/connectedIndexes", "[9223372036854775808]", R, int64},
        {"/apisAccepted/connectedIndexes", "{}", R, array},
        {"/apisAccepted/highestValidIndex", nullptr, R, uint64},
        {"/apisAccepted/highestValidIndex", "-4", R, uint64},
        {"/inputPorts", nullptr, S, "json schema invalid"},
        {"/inputPorts", "[]", S, "json schema invalid"},
        {"/outputPorts", "null", S, "json schema invalid"},
        {"/inputPorts/in", "5", R, uint64},
        {"/inputPorts/in/length", R"("2")", R, uint64},
        {"/inputPorts/in/length", nullptr, R, uint64},
        {"/inputPorts/in/supportedDataTypes", nullptr, R, array},
        {"/inputPorts/in/supportedDataTypes", R"(["a",null])", R, string},
        {"/inputPorts/in/attachedIndexes", "[-1]", R, uint64},
        {"/inputPorts/in/attachedIndexes", "7", R, array},
        {"/outputPorts/out/attachedIndexes", "[0.5]", R, uint64},
        {"/serializationStatus", "5", R, string},
        {"/serializationStatus/mode", nullptr, R, string},
        {"/serializationStatus/mode", R"("serializing")", R, "No such value"},
        {"/serializationStatus/percentComplete", R"("5")", R, number},
        {"/serializationStatus/percentComplete", nullptr, R, number},
    };
    ConverterRegistry registry;
    NodeStateJsonConverter converter;
    for (const Mutation& mutation : mutations) {
        // A fresh document for each case, while the converter and registry are shared, so a
        // refusal must not leave anything behind in them.
        const rapidjson::Document document = Mutated(kFullNodeDocument, mutation);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation));
    }
}

TEST(NodeStateJsonTest, RefusesValuesThatAreNotObjects) {
    ConverterRegistry registry;
    NodeStateJsonConverter converter;
    // None of these has a "type" or a "name" member at its root; the last one has "type" only
    // inside an array element. The converter stops at the missing type, the member reader at the
    // missing name, and both give the same message.
    for (const char* text : {"[]", "5", "null", R"("Tervan::Graph::NodeState")", "[{\"type\":1}]"}) {
        const rapidjson::Document document = Parse(text);
        ExpectRefused([&] { converter.FromJson(document, registry); }, Kind::Runtime, "json value is not a string",
                      text);
        NodeState state;
        // Called without the converter, the member reader has no type check before it and must
        // cope with a root that is not an object on its own.
        ExpectRefused([&] { NodeStateFromJson(state, document); }, Kind::Runtime, "json value is not a string", text);
    }
}

// Writing checks the C++ class of the object, not its type id. An unrelated class makes the cast
// fail with std::bad_cast, whereas a derived one is accepted.
TEST(NodeStateJsonTest, ConvertersRefuseObjectsOfAnotherClass) {
    ConverterRegistry registry;
    const GraphState graph;
    const JsonAnalogStoreLikeState store;
    EXPECT_THROW(GraphStateJsonConverter().ToJson(store, registry), std::bad_cast);
    EXPECT_THROW(GraphStateJsonConverter().ToJson(NodeState(), registry), std::bad_cast);
    Tervan::Graph::AnalogActions::SetValueConfigurationJsonConverter actionConverter;
    // The action comes from its converter only to get a convertible object that is no node state
    // at all.
    const auto action = actionConverter.FromJson(Parse(R"({"value":{"multiplier":1,"offset":2}})"), registry);
    EXPECT_THROW(NodeStateJsonConverter().ToJson(*action, registry), std::bad_cast);
    EXPECT_THROW(GraphStateJsonConverter().ToJson(*action, registry), std::bad_cast);
    // A graph is a node state too: the plain converter writes its node part.
    EXPECT_EQ(Compact(NodeStateJsonConverter().ToJson(graph, registry)),
              R"({"type":"Tervan::Graph::NodeState",)" + kDefaultNodeMembers + "}");
}

// ---- Member writers on a document being built ----

TEST(StateMemberJsonTest, WritersAppendNewMembersAndReplaceExistingOnesInPlace) {
    JsonAnalogStoreLikeState state;
    state.mValueConfiguration = {2.0, -1.0};
    state.mSamplingConfiguration.mSampleRate = 1000.0;
    state.mSamplingConfiguration.mSampleZeroTime = GraphTime::FromParts({1500, 0.25});
    // The interval ends before it begins, and it is written just as it stands: the writer neither
    // swaps nor checks the two times.
    state.mDataInterval = {GraphTime::FromParts({10, 0.0}), GraphTime::FromParts({-20, -0.5})};
    state.mDiscardOlderThan = GraphTime::FromParts({5, 0.0});

    // Two of the four members exist already, with values of other kinds. They keep their places
    // after "first" and get new values, while "dataInterval" and "discardOlderThan" are appended
    // in the order in which their writer adds them.
    rapidjson::Document document = Parse(R"({"first":1,"valueConfiguration":"old","samplingConfiguration":0})");
    auto& allocator = document.GetAllocator();
    AnalogStateToJson(document, state, allocator);
    // Stores are written before the sampling configuration, yet "samplingConfiguration" comes
    // first in the text because its place was taken beforehand.
    StoreStateToJson(document, state, allocator);
    SynchronousStateToJson(document, state, allocator);
    EXPECT_EQ(Compact(document),
              R"({"first":1,"valueConfiguration":{"multiplier":2.0,"offset":-1.0},)"
              R"("samplingConfiguration":{"sampleRate":1000.0,)"
              R"("sampleZeroTime":{"unixTimeMilliseconds":1500.0,"fractionalMilliseconds":0.25}},)"
              R"("dataInterval":{"begin":{"unixTimeMilliseconds":10.0,"fractionalMilliseconds":0.0},)"
              R"("end":{"unixTimeMilliseconds":-20.0,"fractionalMilliseconds":-0.5}},)"
              R"("discardOlderThan":{"unixTimeMilliseconds":5.0,"fractionalMilliseconds":0.0}})");

    // Writing a node state twice leaves one set of members, in the places the first write gave them.
    NodeState node;
    rapidjson::Document twice(rapidjson::kObjectType);
    NodeStateToJson(twice, node, twice.GetAllocator());
    // Stands after the node members of the first write. If the second write removed and appended
    // members again, "type" would move to the front and the text would differ.
    twice.AddMember("type", "after", twice.GetAllocator());
    // The second write also turns the three nulls into full values, so a replaced member may
    // change its kind.
    FillNodeState(node);
    NodeStateToJson(twice, node, twice.GetAllocator());
    EXPECT_EQ(Compact(twice), "{" + kFullNodeMembers + R"(,"type":"after"})");
}

TEST(StateMemberJsonTest, BaseReadersReadWhatTheWritersWrote) {
    // Every base gets values away from its defaults, so a base whose reader or writer was left out
    // of the converter would show up in one of the comparisons.
    JsonAnalogStoreLikeState original;
    FillNodeState(original);
    // 1e-300 is far too small for a fixed number of decimals; it survives only if the writer gives
    // enough digits and an exponent.
    original.mValueConfiguration = {-0.5, 1e-300};
    original.mSamplingConfiguration.mSampleRate = 44100.0;
    original.mSamplingConfiguration.mSampleZeroTime = GraphTime::FromParts({-3, -0.125});
    // Begin lies after end here too, and reading takes the interval as it is.
    original.mDataInterval = {GraphTime::FromParts({100, 0.5}), GraphTime::FromParts({50, 0.0})};
    original.mDiscardOlderThan = GraphTime::FromParts({1, 0.75});

    ConverterRegistry registry;
    JsonAnalogStoreLikeStateConverter converter;
    const std::string text = Compact(converter.ToJson(original, registry));
    const auto read = converter.FromJson(Parse(text), registry);
    const auto& state = dynamic_cast<const JsonAnalogStoreLikeState&>(*read);
    EXPECT_EQ(state.mValueConfiguration.mMultiplier, -0.5);
    EXPECT_EQ(state.mValueConfiguration.mOffset, 1e-300);
    EXPECT_EQ(state.mSamplingConfiguration, original.mSamplingConfiguration);
    EXPECT_EQ(state.mDataInterval, original.mDataInterval);
    EXPECT_EQ(state.mDiscardOlderThan, original.mDiscardOlderThan);
    ExpectSameNodeState(original, state);
}

TEST(StateMemberJsonTest, BaseReadersRefuseMissingOrMalformedMembers) {
    JsonAnalogStoreLikeState original;
    ConverterRegistry registry;
    // Even a default record gives a complete document, because the writers leave no member out;
    // each mutation below can therefore remove one.
    const std::string valid = Compact(JsonAnalogStoreLikeStateConverter().ToJson(original, registry));
    const char* schema = "json schema invalid";
    // Two families of errors meet here. Times and time ranges are refused as "json schema
    // invalid", plain numbers as "not a double". A missing "samplingConfiguration" gives the
    // number's message because its sample rate is read before its time; with the rate present and
    // only the time missing, the schema error appears.
    const Mutation mutations[] = {
        {"/dataInterval", nullptr, Kind::SchemaInvalid, schema},
        {"/dataInterval/end", nullptr, Kind::SchemaInvalid, schema},
        {"/dataInterval", "[]", Kind::SchemaInvalid, schema},
        {"/discardOlderThan", nullptr, Kind::SchemaInvalid, schema},
        {"/discardOlderThan", "5", Kind::SchemaInvalid, schema},
        {"/discardOlderThan/unixTimeMilliseconds", R"("1")", Kind::SchemaInvalid, schema},
        {"/samplingConfiguration", nullptr, Kind::Runtime, "json value is not a double"},
        {"/samplingConfiguration/sampleRate", "true", Kind::Runtime, "json value is not a double"},
        {"/samplingConfiguration/sampleZeroTime", nullptr, Kind::SchemaInvalid, schema},
        {"/valueConfiguration", nullptr, Kind::Runtime, "json value is not a double"},
        {"/valueConfiguration", "3", Kind::Runtime, "json value is not a double"},
        {"/valueConfiguration/offset", nullptr, Kind::Runtime, "json value is not a double"},
    };
    for (const Mutation& mutation : mutations) {
        const rapidjson::Document document = Mutated(valid, mutation);
        ExpectRefused([&] { JsonAnalogStoreLikeStateConverter().FromJson(document, registry); }, mutation.kind,
                      mutation.message, Context(mutation));
    }
}

// ---- Contained records ----

TEST(RecordJsonTest, WritesRecordsWithMembersInOrder) {
    // The document stays empty and only lends its allocator, which must outlive every value built
    // below.
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    EXPECT_EQ(Compact(PortDescriptionToJson(MakePortDescription(3, {"a", "b"}, {2, 0}), allocator)),
              R"({"length":3,"supportedDataTypes":["a","b"],"attachedIndexes":[2,0]})");
    AcceptedApis apis;
    apis.mCompatibleTypes = {"x"};
    // The smallest int64_t has to be computed: 9223372036854775808 does not fit the signed type,
    // so its negative cannot be written as one literal.
    apis.mConnectedIndexes = {-9223372036854775807 - 1, 0};
    apis.mHighestValidIndex = kMaxId;
    EXPECT_EQ(Compact(AcceptedApisToJson(apis, allocator)),
              R"({"compatibleTypes":["x"],"connectedIndexes":[-9223372036854775808,0],)"
              R"("highestValidIndex":18446744073709551615})");
    // A floating-point member keeps its decimal point even for zero, unlike the integers in the
    // other records.
    EXPECT_EQ(Compact(SerializationStatusToJson({SerializationMode::Serializing, 0.0}, allocator)),
              R"({"mode":"Serializing","percentComplete":0.0})");
    // Each endpoint is given as node id, port name and port index, the same order as in the text.
    const PipeDescription pipe{{1, "out", 2}, {kMaxId, "in", 0}};
    EXPECT_EQ(Compact(PipeDescriptionToJson(pipe, allocator)),
              R"({"from":{"nodeId":1,"portName":"out","portIndex":2},)"
              R"("to":{"nodeId":18446744073709551615,"portName":"in","portIndex":0}})");
    EXPECT_EQ(Compact(ApiConnectionToJson({4, 5, 6}, allocator)), R"({"fromNodeId":4,"toNodeId":5,"toApiIndex":6})");
    EXPECT_EQ(Compact(PluginEntryToJson("Tervan::Graph::AnalogStore", allocator)),
              R"({"type":"Tervan::Graph::AnalogStore"})");
    EXPECT_EQ(Compact(ValueConfigurationToJson({2.0, -1.0}, allocator)), R"({"multiplier":2.0,"offset":-1.0})");
}

TEST(RecordJsonTest, RecordsRoundTrip) {
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();

    // The port name holds a slash and a tilde, which have a meaning in JSON Pointers. As the text
    // of a member they are ordinary characters and must come back unchanged.
    const PipeDescription pipe{{kMaxId, "a/b~c", 7}, {0, "", kMaxId}};
    PipeDescription readPipe;
    PipeDescriptionFromJson(readPipe, Parse(Compact(PipeDescriptionToJson(pipe, allocator))));
    EXPECT_EQ(readPipe, pipe);

    const ApiConnection connection{kMaxId, 1, 2};
    ApiConnection readConnection;
    ApiConnectionFromJson(readConnection, Parse(Compact(ApiConnectionToJson(connection, allocator))));
    EXPECT_EQ(readConnection, connection);

    // The map's order is unspecified, so the text is compared only after reading it back.
    const std::unordered_map<std::string, PortDescription> ports = {{"a", MakePortDescription(1, {"t"}, {0})},
                                                                    {"b", MakePortDescription(2, {}, {1, 0})},
                                                                    {"c", MakePortDescription(0, {"u", "v"}, {})}};
    // The stale port must be gone afterwards: the reader replaces the map and does not add to it.
    std::unordered_map<std::string, PortDescription> readPorts = {{"stale", MakePortDescription(5, {}, {})}};
    PortMapFromJson(readPorts, Parse(Compact(PortMapToJson(ports, allocator))));
    EXPECT_EQ(readPorts, ports);

    SerializationStatus status;
    SerializationStatusFromJson(
        status, Parse(Compact(SerializationStatusToJson({SerializationMode::Deserializing, 99.5}, allocator))));
    EXPECT_EQ(status.mMode, SerializationMode::Deserializing);
    EXPECT_EQ(status.mPercentComplete, 99.5);
}

TEST(RecordJsonTest, RecordReadersRefuseMalformedValues) {
    struct Case {
        std::function<void(const rapidjson::Value&)> read;
        const char* json;
        Kind kind;
        const char* message;
    };
    // These small wrappers give every reader the same shape, so one table can hold them all. Each
    // call reads into a new record, and what a failed read left there is dropped.
    const auto pipe = [](const rapidjson::Value& value) {
        PipeDescription out;
        PipeDescriptionFromJson(out, value);
    };
    const auto connection = [](const rapidjson::Value& value) {
        ApiConnection out;
        ApiConnectionFromJson(out, value);
    };
    const auto ports = [](const rapidjson::Value& value) {
        std::unordered_map<std::string, PortDescription> out;
        PortMapFromJson(out, value);
    };
    const auto status = [](const rapidjson::Value& value) {
        SerializationStatus out;
        SerializationStatusFromJson(out, value);
    };
    const char* endpoint = R"({"nodeId":1,"portName":"p","portIndex":0})";
    // Leaves the outer object open so that each case can add its "from" and the closing brace.
    // "to" is valid and comes first in the text, so the error can only come from "from".
    const std::string pipeWithFrom = std::string(R"({"to":)") + endpoint + R"(,"from":)";
    // The table below keeps only pointers into these strings, so they need names of their own and
    // must live as long as the table; c_str() of a temporary would dangle.
    const std::string badFrom[] = {pipeWithFrom + "5}", pipeWithFrom + R"({"nodeId":-1,"portName":"p","portIndex":0}})",
                                   pipeWithFrom + R"({"nodeId":1,"portName":2,"portIndex":0}})",
                                   pipeWithFrom + R"({"nodeId":1,"portName":"p"}})"};
    // A value without the wanted members fails on the first member read, which explains messages
    // that do not mention objects: a pipe given as [] or an endpoint given as 5 fails as "not an
    // uint64_t" on its node id. A port map is the exception, as it checks for an object itself and
    // gives the schema error. A status without a mode fails on the mode, although its percentage
    // is fine.
    const Case cases[] = {
        {pipe, badFrom[0].c_str(), Kind::Runtime, "json value is not an uint64_t"},
        {pipe, badFrom[1].c_str(), Kind::Runtime, "json value is not an uint64_t"},
        {pipe, badFrom[2].c_str(), Kind::Runtime, "json value is not a string"},
        {pipe, badFrom[3].c_str(), Kind::Runtime, "json value is not an uint64_t"},
        {pipe, "[]", Kind::Runtime, "json value is not an uint64_t"},
        {connection, R"({"fromNodeId":1,"toNodeId":2,"toApiIndex":"3"})", Kind::Runtime,
         "json value is not an uint64_t"},
        {connection, R"({"fromNodeId":1,"toApiIndex":3})", Kind::Runtime, "json value is not an uint64_t"},
        {connection, "7", Kind::Runtime, "json value is not an uint64_t"},
        {ports, "[]", Kind::SchemaInvalid, "json schema invalid"},
        {ports, R"({"p":[]})", Kind::Runtime, "json value is not an uint64_t"},
        {status, R"({"percentComplete":1})", Kind::Runtime, "json value is not a string"},
        {status, R"({"mode":"Serializing"})", Kind::Runtime, "json value is not a double"},
        {status, R"({"mode":"Paused","percentComplete":1})", Kind::Runtime, "No such value"},
    };
    for (const Case& test : cases) {
        const rapidjson::Document document = Parse(test.json);
        ExpectRefused([&] { test.read(document); }, test.kind, test.message, test.json);
    }
}

TEST(RecordJsonTest, PluginsReadTheTypeOfEveryEntryInOrder) {
    std::vector<std::string> plugins = {"stale"};
    // "x" appears twice in the result: the list keeps document order and repeated entries, and
    // members other than "type" are passed over.
    PluginsFromJson(plugins, Parse(R"([{"type":"x"},{"type":"y","extra":1},{"type":"x"}])"));
    EXPECT_EQ(plugins, (std::vector<std::string>{"x", "y", "x"}));
    PluginsFromJson(plugins, Parse("[]"));
    EXPECT_TRUE(plugins.empty());
    EXPECT_EQ(PluginTypeFromJson(Parse(R"({"type":"z"})")), "z");

    struct Case {
        const char* json;
        const char* message;
    };
    // The first four are arrays with a bad entry, the last three are no arrays at all. The message
    // tells them apart, and the check below relies on that.
    const Case cases[] = {
        {R"(["x"])", "json value is not a string"},
        {R"([{"type":1}])", "json value is not a string"},
        {R"([{"name":"x"}])", "json value is not a string"},
        {R"([{"type":"x"},null])", "json value is not a string"},
        {R"({"type":"x"})", "json value is not an array"},
        {R"("x")", "json value is not an array"},
        {"null", "json value is not an array"},
    };
    for (const Case& test : cases) {
        std::vector<std::string> out = {"kept"};
        ExpectRefused([&] { PluginsFromJson(out, Parse(test.json)); }, Kind::Runtime, test.message, test.json);
        // The kind of the whole value is checked before the vector is cleared, so a refused
        // non-array leaves the old list. With a bad entry the list has been cleared already, and
        // its contents are not checked.
        if (std::string(test.message) == "json value is not an array") {
            EXPECT_EQ(out, std::vector<std::string>{"kept"}) << test.json;
        }
    }
}

TEST(RecordJsonTest, VectorReadersReplaceTheContents) {
    std::vector<std::string> strings = {"old"};
    StringVectorFromJson(strings, Parse(R"(["a","","b"])"));
    EXPECT_EQ(strings, (std::vector<std::string>{"a", "", "b"}));
    std::vector<int64_t> signedValues = {1, 2, 3};
    // Holds both ends of the signed 64-bit range; the smallest value comes back only if the reader
    // does not go through an unsigned or floating-point number.
    Int64VectorFromJson(signedValues, Parse("[-1,9223372036854775807,-9223372036854775808]"));
    EXPECT_EQ(signedValues, (std::vector<int64_t>{-1, 9223372036854775807, -9223372036854775807 - 1}));
    std::vector<uint64_t> unsignedValues = {4};
    Uint64VectorFromJson(unsignedValues, Parse("[]"));
    EXPECT_TRUE(unsignedValues.empty());
    // Fills a vector that the previous read emptied, and with the largest unsigned value, which
    // the signed reader would have to refuse.
    Uint64VectorFromJson(unsignedValues, Parse("[18446744073709551615,0]"));
    EXPECT_EQ(unsignedValues, (std::vector<uint64_t>{kMaxId, 0}));

    ExpectRefused([&] { StringVectorFromJson(strings, Parse("{}")); }, Kind::Runtime, "json value is not an array",
                  "object as strings");
    // The first element is good and the second is a number in quotes: text is not converted, so
    // one such element refuses the whole read.
    ExpectRefused([&] { Int64VectorFromJson(signedValues, Parse("[1,\"2\"]")); }, Kind::Runtime,
                  "json value is not an int64_t", "string element");
    ExpectRefused([&] { Uint64VectorFromJson(unsignedValues, Parse("[-1]")); }, Kind::Runtime,
                  "json value is not an uint64_t", "negative element");
}

TEST(RecordJsonTest, CopiedStringsOutliveTheirSource) {
    rapidjson::Document document(rapidjson::kObjectType);
    {
        // The source dies at the end of this block, before the document is written. The length
        // matters, because a short text could still be found in the string object's own storage.
        std::string text = "temporary text that is long enough not to sit in a small-string buffer";
        document.AddMember("s", CopyStringToJsonValue(text, document.GetAllocator()), document.GetAllocator());
        // Overwrites the characters before the string is destroyed, so a document that only
        // pointed at them would show a row of x and fail without relying on freed memory.
        text.assign(text.size(), 'x');
    }
    EXPECT_EQ(Compact(document), R"({"s":"temporary text that is long enough not to sit in a small-string buffer"})");
    EXPECT_EQ(Compact(CopyStringToJsonValue(std::string("a\0b", 3), document.GetAllocator())), R"("a\u0000b")");
}

// ---- Graph state ----

TEST(GraphStateJsonTest, EmptyGraphWritesEveryMember) {
    // Without nodes there is nothing to look up, so a registry with no converters is enough.
    // "graph" comes first, then "type" and "plugins", then the node members, whereas a plain node
    // starts with "type".
    ConverterRegistry registry;
    GraphStateJsonConverter converter;
    EXPECT_EQ(converter.GetTypeId(), GraphState::TypeId());
    EXPECT_EQ(Compact(converter.ToJson(GraphState(), registry)),
              R"({"graph":{"nodes":{},"pipes":{},"apiConnections":{}},"type":"Tervan::Graph::GraphState",)"
              R"("plugins":[],)" +
                  kDefaultNodeMembers + "}");
}

// A small graph with entries put in out of order. Nodes 10 and the largest id share one record,
// which is written out in full under each id; sharing is not kept in the document. Pipe 2 starts
// at node 0, which is not among the nodes: endpoints are taken as given.
GraphState MakeGraph() {
    GraphState graph;
    graph.mName = "graph";
    graph.mCategory = NodeCategory::Graph;
    graph.mExecutionState = NodeExecutionState::Stopped;
    auto full = std::make_shared<NodeState>();
    FillNodeState(*full);
    graph.mNodes[10] = full;
    graph.mNodes[9] = std::make_shared<NodeState>();
    graph.mNodes[kMaxId] = full;
    // Each pipe is a pair of endpoints, from and to, and here it carries the largest id so that
    // ids as member names are tested at their limit too.
    graph.mPipes[kMaxId] = {{9, "out", 0}, {10, "in", 1}};
    graph.mPipes[2] = {{0, "graphIn", 0}, {9, "in", 0}};
    graph.mApiConnections[3] = {10, 9, 0};
    graph.mPlugins = {"Tervan::Graph::AnalogStore", "Tervan::Graph::DigitalStore"};
    return graph;
}

TEST(GraphStateJsonTest, WritesNodesPipesAndConnectionsByIdInAscendingOrder) {
    ConverterRegistry registry;
    AddStateConverters(registry);
    const std::string fullNode = kFullNodeDocument;
    const std::string emptyNode = R"({"type":"Tervan::Graph::NodeState",)" + kDefaultNodeMembers + "}";
    // The order is by number, not by text: "9" stands before "10", which sorting the names as
    // strings would turn round. Going through the registry also checks that the graph's own
    // converter is found from the record.
    EXPECT_EQ(Compact(registry.ToJson(MakeGraph())),
              R"({"graph":{"nodes":{"9":)" + emptyNode + R"(,"10":)" + fullNode + R"(,"18446744073709551615":)" +
                  fullNode +
                  R"(},"pipes":{"2":{"from":{"nodeId":0,"portName":"graphIn","portIndex":0},)"
                  R"("to":{"nodeId":9,"portName":"in","portIndex":0}},)"
                  R"("18446744073709551615":{"from":{"nodeId":9,"portName":"out","portIndex":0},)"
                  R"("to":{"nodeId":10,"portName":"in","portIndex":1}}},)"
                  R"("apiConnections":{"3":{"fromNodeId":10,"toNodeId":9,"toApiIndex":0}}},)"
                  R"("type":"Tervan::Graph::GraphState",)"
                  R"("plugins":[{"type":"Tervan::Graph::AnalogStore"},{"type":"Tervan::Graph::DigitalStore"}],)"
                  R"("name":"graph","category":"Graph","memoryBytes":0,"executionState":"Stopped",)"
                  R"("executionPriority":0,"apiProvided":null,"apisAccepted":null,"inputPorts":{},"outputPorts":{},)"
                  R"("serializationStatus":null})");
}

TEST(GraphStateJsonTest, ReadsBackWhatItWroteNodesThroughTheirOwnConverters) {
    ConverterRegistry registry;
    AddStateConverters(registry);
    // Without this converter the store node could not be written and would be missing from the
    // text.
    registry.AddConverter(std::make_unique<JsonAnalogStoreLikeStateConverter>());

    GraphState graph = MakeGraph();
    // The initializer follows the struct's member order, which is not that of the JSON: 2 is the
    // highest valid index and {1} the connected indexes.
    graph.mApisAccepted = AcceptedApis{{"api"}, 2, {1}};
    graph.mInputPorts["graphIn"] = MakePortDescription(1, {"t"}, {0});
    auto store = std::make_shared<JsonAnalogStoreLikeState>();
    store->mName = "store";
    store->mValueConfiguration = {3.0, 0.5};
    store->mSamplingConfiguration.mSampleRate = 250.0;
    store->mDataInterval.mEnd = GraphTime::FromParts({77, 0.0});
    // The graph holds the store through its node part. Its converter must still be found by the
    // record's own type, or the multiplier, sample rate and interval would be lost.
    graph.mNodes[4] = NodeStatePart(store);

    const std::string text = Compact(registry.ToJson(graph));
    const auto read = registry.FromJson(text);
    const auto& copy = dynamic_cast<const GraphState&>(*read);
    EXPECT_EQ(typeid(copy), typeid(GraphState));
    ExpectSameNodeState(graph, copy);
    EXPECT_EQ(copy.mPipes, graph.mPipes);
    EXPECT_EQ(copy.mApiConnections, graph.mApiConnections);
    EXPECT_EQ(copy.mPlugins, graph.mPlugins);
    ASSERT_EQ(copy.mNodes.size(), graph.mNodes.size());
    for (const auto& [id, node] : graph.mNodes) {
        // Both checks are fatal because the lines after them look the node up and dereference it.
        ASSERT_TRUE(copy.mNodes.contains(id)) << id;
        ASSERT_NE(copy.mNodes.at(id), nullptr) << id;
        // Compares the classes of the pointed-to records, so a store read back as a plain node
        // fails even if its node members are right.
        EXPECT_EQ(typeid(*copy.mNodes.at(id)), typeid(*node)) << id;
        ExpectSameNodeState(*node, *copy.mNodes.at(id));
    }
    const auto& readStore = dynamic_cast<const JsonAnalogStoreLikeState&>(*copy.mNodes.at(4));
    EXPECT_EQ(readStore.mValueConfiguration.mMultiplier, 3.0);
    EXPECT_EQ(readStore.mSamplingConfiguration.mSampleRate, 250.0);
    EXPECT_EQ(readStore.mDataInterval, store->mDataInterval);
    // Written again, the copy gives the same text.
    EXPECT_EQ(Compact(registry.ToJson(copy)), text);
}

TEST(GraphStateJsonTest, LeavesOutNodesThatCannotBeConverted) {
    ConverterRegistry registry;
    AddStateConverters(registry);
    GraphState graph;
    // Node 1 has no converter, node 2 is a null pointer and node 3 is ordinary. Writing does not
    // throw for the first two but leaves them out, so only "3" remains.
    graph.mNodes[1] = std::make_shared<UnregisteredState>();
    graph.mNodes[2] = nullptr;
    graph.mNodes[3] = std::make_shared<NodeState>();
    graph.mPipes[5] = {{1, "out", 0}, {3, "in", 0}};
    graph.mApiConnections[6] = {1, 3, 0};

    const rapidjson::Document document = registry.ToJson(graph);
    const rapidjson::Value* nodes = Tervan::GetValueByPointer(document, "/graph/nodes");
    ASSERT_NE(nodes, nullptr);
    ASSERT_EQ(nodes->MemberCount(), 1u);
    EXPECT_STREQ(nodes->MemberBegin()->name.GetString(), "3");
    // Pipe 5 and connection 6 both refer to the missing node 1 and are written all the same:
    // leaving out a node does not clean up what points to it.
    EXPECT_TRUE(Tervan::HasValueAtPointer(document, "/graph/pipes/5"));
    EXPECT_TRUE(Tervan::HasValueAtPointer(document, "/graph/apiConnections/6"));
    EXPECT_TRUE(Tervan::HasValueAtPointer(document, "/name"));
}

// An open object without its closing brace, so that a test can add "graph" or close it without
// one. It uses kDefaultNodeMembers and must therefore stay below it.
const std::string kMinimalGraphHead = R"({"type":"Tervan::Graph::GraphState","plugins":[],)" + kDefaultNodeMembers;

// Pastes the arguments in as JSON text, so a test can pass something other than an object, such as
// [] or null. "graph" stands last here although the writer puts it first; the reader finds members
// by name.
std::string GraphWith(const std::string& nodes,
                      const std::string& pipes = "{}",
                      const std::string& connections = "{}") {
    return kMinimalGraphHead + R"(,"graph":{"nodes":)" + nodes + R"(,"pipes":)" + pipes + R"(,"apiConnections":)" +
           connections + "}}";
}

// The name is pasted in without escaping, so it must not contain quotes or backslashes. The three
// optional members are left out, which the reader allows.
std::string NodeNamed(const std::string& name) {
    return R"({"type":"Tervan::Graph::NodeState","name":")" + name +
           R"(","category":"Node","memoryBytes":0,"executionState":"Invalid","executionPriority":0,)"
           R"("inputPorts":{},"outputPorts":{}})";
}

TEST(GraphStateJsonTest, IdsAreConvertedLikeStoullAndTheLaterDuplicateWins) {
    ConverterRegistry registry;
    AddStateConverters(registry);
    const std::string pipe = R"({"from":{"nodeId":1,"portName":"o","portIndex":0},)"
                             R"("to":{"nodeId":2,"portName":"i","portIndex":0}})";
    const std::string otherPipe = R"({"from":{"nodeId":3,"portName":"o","portIndex":0},)"
                                  R"("to":{"nodeId":4,"portName":"i","portIndex":0}})";
    // Member names are turned into numbers the way std::stoull does it: leading spaces, a plus
    // sign and leading zeros are accepted, and reading stops at the first character that is no
    // digit. "7" and "07" are both 7, " 8x" is 8, "+5" and "5" are both 5. Four node members
    // therefore give three nodes, and of two that meet on one id the later one in the document
    // stays.
    const std::string text =
        GraphWith(R"({"7":)" + NodeNamed("first") + R"(,"07":)" + NodeNamed("second") + R"(,"18446744073709551615":)" +
                      NodeNamed("last") + R"(," 8x":)" + NodeNamed("eight") + "}",
                  R"({"+5":)" + pipe + R"(,"5":)" + otherPipe + "}",
                  R"({"1":{"fromNodeId":1,"toNodeId":2,"toApiIndex":0},"01":{"fromNodeId":3,"toNodeId":4,)"
                  R"("toApiIndex":5}})");
    const auto read = registry.FromJson(text);
    const auto& graph = dynamic_cast<const GraphState&>(*read);
    ASSERT_EQ(graph.mNodes.size(), 3u);
    EXPECT_EQ(graph.mNodes.at(7)->mName, "second");
    EXPECT_EQ(graph.mNodes.at(kMaxId)->mName, "last");
    EXPECT_EQ(graph.mNodes.at(8)->mName, "eight");
    ASSERT_EQ(graph.mPipes.size(), 1u);
    // 3 is the start of `otherPipe`, stored under "5" after the one under "+5".
    EXPECT_EQ(graph.mPipes.at(5).mFrom.mNodeId, 3u);
    ASSERT_EQ(graph.mApiConnections.size(), 1u);
    EXPECT_EQ(graph.mApiConnections.at(1), (ApiConnection{3, 4, 5}));
    // The written form has no sign, no space and no leading zeros.
    const std::string written = Compact(registry.ToJson(graph));
    // Node 7 comes first and is written as plain "7", so reading and writing once brings every
    // accepted spelling to one form.
    EXPECT_NE(written.find(R"("nodes":{"7":)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"(,"8":)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("pipes":{"5":)"), std::string::npos) << written;
}

TEST(GraphStateJsonTest, RefusesMalformedGraphsWithFixedMessages) {
    ConverterRegistry registry;
    AddStateConverters(registry);
    // Lets an object of a known type that is no node state be read inside the graph, which leads
    // to the refusal "failure to cast nodestate".
    registry.AddConverter(std::make_unique<Tervan::Graph::AnalogActions::SetValueConfigurationJsonConverter>());
    registry.AddConverter(std::make_unique<NothingConverter>());

    const std::string pipe = R"({"from":{"nodeId":1,"portName":"o","portIndex":0},)"
                             R"("to":{"nodeId":2,"portName":"i","portIndex":0}})";
    struct Case {
        std::string json;
        Kind kind;
        std::string message;
    };
    const std::string node = NodeNamed("n");
    // The groups follow the ways a graph can fail. An id without digits is an
    // std::invalid_argument and one above 18446744073709551615 an std::out_of_range, as with
    // std::stoull. A node can have a type without a converter, convert to something that is no
    // node, convert to nothing, or fail in its own reader, whose message comes through unchanged.
    // A missing "graph" or a part that is no object is a schema error. Broken pipes and
    // connections give the messages of their record readers.
    const Case cases[] = {
        {GraphWith(R"({"x":)" + node + "}"), Kind::InvalidArgument, "stoull"},
        {GraphWith(R"({"":)" + node + "}"), Kind::InvalidArgument, "stoull"},
        {GraphWith(R"({"18446744073709551616":)" + node + "}"), Kind::OutOfRange, "stoull"},
        {GraphWith("{}", R"({"p":)" + pipe + "}"), Kind::InvalidArgument, "stoull"},
        {GraphWith("{}", "{}", R"({"99999999999999999999":{"fromNodeId":1,"toNodeId":2,"toApiIndex":0}})"),
         Kind::OutOfRange, "stoull"},
        {GraphWith(R"({"1":{"type":"Tests::Nobody"}})"), Kind::Runtime,
         "Could not find appropriate Converter for provided JSON type"},
        {GraphWith(R"({"1":{"type":"Tervan::Graph::AnalogActions::SetValueConfiguration",)"
                   R"("value":{"multiplier":1,"offset":0}}})"),
         Kind::Runtime, "failure to cast nodestate"},
        {GraphWith(R"({"1":{"type":"Tests::UnregisteredState"}})"), Kind::Runtime, "failure to parse node state"},
        {GraphWith(R"({"1":{"type":"Tervan::Graph::NodeState"}})"), Kind::Runtime, "json value is not a string"},
        {GraphWith("[]"), Kind::SchemaInvalid, "json schema invalid"},
        {GraphWith("{}", "null"), Kind::SchemaInvalid, "json schema invalid"},
        {GraphWith("{}", "{}", "5"), Kind::SchemaInvalid, "json schema invalid"},
        {kMinimalGraphHead + "}", Kind::SchemaInvalid, "json schema invalid"},
        {GraphWith("{}", R"({"1":5})"), Kind::Runtime, "json value is not an uint64_t"},
        {GraphWith("{}", R"({"1":{"from":{"nodeId":-1,"portName":"o","portIndex":0},"to":{}}})"), Kind::Runtime,
         "json value is not an uint64_t"},
        {GraphWith("{}", R"({"1":{"from":{"nodeId":1,"portIndex":0},"to":{}}})"), Kind::Runtime,
         "json value is not a string"},
        {GraphWith("{}", "{}", R"({"1":{"fromNodeId":1,"toNodeId":2,"toApiIndex":"0"}})"), Kind::Runtime,
         "json value is not an uint64_t"},
    };
    GraphStateJsonConverter converter;
    for (const Case& test : cases) {
        const rapidjson::Document document = Parse(test.json);
        // Calls the converter directly and uses the registry only for the nodes, so the errors are
        // those of the graph reader itself.
        ExpectRefused([&] { converter.FromJson(document, registry); }, test.kind, test.message, test.json);
    }

    // An empty graph still has every member, so each mutation below changes something that exists.
    const std::string valid = Compact(registry.ToJson(GraphState()));
    // Covers the members outside "graph": type, plugins and the node part. The right type of
    // another class, NodeState, is refused as well, so a node document cannot be read as a graph.
    const Mutation mutations[] = {
        {"/type", nullptr, Kind::Runtime, "json value is not a string"},
        {"/type", "[]", Kind::Runtime, "json value is not a string"},
        {"/type", R"("Tervan::Graph::NodeState")", Kind::Runtime, "unexpected type id"},
        {"/plugins", nullptr, Kind::Runtime, "json value is not an array"},
        {"/plugins", "{}", Kind::Runtime, "json value is not an array"},
        {"/plugins", R"(["x"])", Kind::Runtime, "json value is not a string"},
        {"/graph", nullptr, Kind::SchemaInvalid, "json schema invalid"},
        {"/name", nullptr, Kind::Runtime, "json value is not a string"},
        {"/category", R"("graph")", Kind::Runtime, "No such value"},
        {"/inputPorts", "5", Kind::SchemaInvalid, "json schema invalid"},
    };
    for (const Mutation& mutation : mutations) {
        const rapidjson::Document document = Mutated(valid, mutation);
        ExpectRefused([&] { converter.FromJson(document, registry); }, mutation.kind, mutation.message,
                      Context(mutation));
    }
    for (const char* text : {"[]", "null", "7"}) {
        // Here the parsed document is a temporary that lives until the call ends, which is long
        // enough, as the refusal comes out within it.
        ExpectRefused([&] { converter.FromJson(Parse(text), registry); }, Kind::Runtime, "json value is not a string",
                      text);
    }
}

TEST(GraphStateJsonTest, CategoryGraphReadsAsValueZero) {
    ConverterRegistry registry;
    AddStateConverters(registry);
    rapidjson::Document document = Parse(GraphWith("{}"));
    // kDefaultNodeMembers says "Node", so the category has to be set to "Graph" first; otherwise
    // the test would look at another enumerator.
    Tervan::JsonSetStringByPointer(document, "/category", "Graph");
    const auto read = registry.FromJson(document);
    // Pins the number behind the name: an enumerator placed before Graph would shift it and fail
    // here, even though documents hold only the name.
    EXPECT_EQ(static_cast<int64_t>(dynamic_cast<const GraphState&>(*read).mCategory), 0);
}

} // namespace
