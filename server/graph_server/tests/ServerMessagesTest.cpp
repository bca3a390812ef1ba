// The server messages and their routing record in JSON: the readers' checks in order with their fixed messages, the
// writers' member order, the type ids on the wire, and the nesting check that guards the one deep copy of client JSON.

#include "graph/actions/graph/Stop.h"
#include "graph/records/VectorData.h"
#include "graph_server/AddBridgeRequestData.h"
#include "graph_server/AddBridgeResponseData.h"
#include "graph_server/Bridge.h"
#include "graph_server/DeleteGraphData.h"
#include "graph_server/GraphActionData.h"
#include "graph_server/GraphDeletedData.h"
#include "graph_server/GraphInitRequestData.h"
#include "graph_server/GraphInitResponseData.h"
#include "graph_server/GraphStateData.h"
#include "graph_server/JsonNesting.h"
#include "graph_server/RemoveBridgeRequestData.h"
#include "graph_server/RemoveBridgeResponseData.h"
#include "graph_server/RequestMeta.h"
#include "support/JsonTestSupport.h"
#include "support/RecordTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Tervan::AddBridgeRequestData;
using Tervan::AddBridgeResponseData;
using Tervan::Bridge;
using Tervan::DeleteGraphData;
using Tervan::GraphActionData;
using Tervan::GraphDeletedData;
using Tervan::GraphInitRequestData;
using Tervan::GraphInitResponseData;
using Tervan::GraphStateData;
using Tervan::RemoveBridgeRequestData;
using Tervan::RemoveBridgeResponseData;
using Tervan::RequestMeta;
using TestSupport::Compact;
using TestSupport::ExpectThrows;
using TestSupport::Parse;
using Destination = RequestMeta::Destination;

// The top of the id range, 18446744073709551615. Tests use it to show that ids keep all 64 bits;
// the next number up, 18446744073709551616, fits no 64-bit integer, so RapidJSON parses it as a
// double and the id readers refuse it.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// These texts name the expected kind and not the member that failed. A case can therefore show
// which member is read first only when the two wrong members would give different texts, for
// example a string member against an int member.
const char* const kNotObject = "json value is not an object";
const char* const kNotString = "json value is not a string";
const char* const kNotUint64 = "json value is not an uint64_t";
const char* const kNotInt = "json value is not an int";

// A value nested `depth` arrays deep, built in memory: the parser refuses such text beyond the limit.
rapidjson::Document NestedArrays(int depth) {
    // Every level is allocated from this document's allocator, so the nested value stays valid
    // only as long as the document that is returned with it.
    rapidjson::Document document;
    rapidjson::Value inner(rapidjson::kArrayType);
    // Counting starts at 1 because inner is already one level. For depth 3 the body runs twice and
    // gives [[[]]]; a depth of 1 or less gives a single empty array.
    for (int level = 1; level < depth; ++level) {
        rapidjson::Value outer(rapidjson::kArrayType);
        // PushBack moves inner into outer and leaves inner null, and the assignment below moves
        // outer back. No level is copied, so building 100000 levels needs neither recursion nor
        // repeated work.
        outer.PushBack(inner, document.GetAllocator());
        inner = outer;
    }
    // Assigning through the base type replaces only the value and keeps the document's allocator,
    // which owns the arrays just built.
    static_cast<rapidjson::Value&>(document) = inner;
    return document;
}

// ---- RequestMeta ----

struct MetaCase {
    const char* json;
    // An empty optional means the member must be missing in the result. That is a different
    // expectation from "" or 0, which the reader gives for an empty container.
    std::optional<std::string> portName;
    std::optional<int32_t> portIndex;
    std::optional<Destination> destination;
    std::optional<int32_t> sessionId;
};

// The reader has three outcomes for a member: absent or null leaves the optional empty, an empty
// object or array of either kind gives the default ("", 0 or Graph), and a proper value is taken
// as it is. Unknown members such as "other" are ignored.
TEST(RequestMetaTest, ReaderTakesPresentMembersAndDefaultsForEmptyContainers) {
    const std::vector<MetaCase> cases = {
        {R"({})", {}, {}, {}, {}},
        {R"({"portName":"in","portIndex":3,"destination":"Graph","sessionId":7})", "in", 3, Destination::Graph, 7},
        {R"({"destination":"GraphServer","other":1})", {}, {}, Destination::GraphServer, {}},
        {R"({"portName":null,"portIndex":null,"destination":null,"sessionId":null})", {}, {}, {}, {}},
        {R"({"portName":{},"portIndex":[],"destination":[],"sessionId":{}})", "", 0, Destination::Graph, 0},
        {R"({"portIndex":-2147483648,"sessionId":2147483647})", {}, INT32_MIN, {}, INT32_MAX},
    };
    for (const MetaCase& c : cases) {
        const RequestMeta meta = RequestMeta::FromValue(Parse(c.json));
        // Whole optionals are compared, so a port name of "" does not pass for a missing one, nor
        // an index of 0 for no index.
        EXPECT_EQ(meta.mPortName, c.portName) << c.json;
        EXPECT_EQ(meta.mPortIndex, c.portIndex) << c.json;
        EXPECT_EQ(meta.mDestination, c.destination) << c.json;
        EXPECT_EQ(meta.mSessionId, c.sessionId) << c.json;
    }
}

TEST(RequestMetaTest, ReaderRefusesMembersOfTheWrongKindInReadingOrder) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"([])", kNotObject},
        {R"("meta")", kNotObject},
        {R"({"portName":5})", kNotString},
        {R"({"portName":{"a":1}})", kNotString},
        {R"({"portIndex":"0"})", kNotInt},
        {R"({"portIndex":2147483648})", kNotInt},
        {R"({"portIndex":1.0})", kNotInt},
        {R"({"portIndex":[1]})", kNotInt},
        {R"({"sessionId":-2147483649})", kNotInt},
        {R"({"sessionId":true})", kNotInt},
        {R"({"destination":"graph"})", "No such value"},
        {R"({"destination":"Graph "})", "No such value"},
        {R"({"destination":"Graph\u0000"})", "No such value"},
        {R"({"destination":1})", kNotString},
        {R"({"destination":{"a":1}})", kNotString},
        // Members are read in a fixed order, whatever their order in the object.
        {R"({"sessionId":"x","portName":5})", kNotString},
        {R"({"destination":"x","portIndex":"x"})", kNotInt},
    };
    // Passing json as the last argument ties a failure to its case, which matters because many
    // cases expect the same message.
    for (const auto& [json, message] : cases) {
        ExpectThrows<std::runtime_error>([&] { (void)RequestMeta::FromValue(Parse(json)); }, message, json);
    }
}

TEST(RequestMetaTest, WriterWritesPresentMembersInFixedOrder) {
    rapidjson::Document document;
    // The members are set in exactly the reverse of the order expected in the output, so the
    // written order cannot come from the order of assignment.
    RequestMeta all;
    all.mSessionId = -4;
    all.mDestination = Destination::GraphServer;
    all.mPortIndex = 2;
    all.mPortName = "out";
    EXPECT_EQ(Compact(all.ToValue(document.GetAllocator())),
              R"({"portName":"out","portIndex":2,"destination":"GraphServer","sessionId":-4})");

    // Presence decides whether a member is written, not its value: an empty name and index 0 both
    // appear, while the unset destination and session id leave no trace, not even a null.
    RequestMeta port;
    port.mPortName = "";
    port.mPortIndex = 0;
    EXPECT_EQ(Compact(port.ToValue(document.GetAllocator())), R"({"portName":"","portIndex":0})");
    EXPECT_EQ(Compact(RequestMeta().ToValue(document.GetAllocator())), "{}");

    RequestMeta server;
    server.mDestination = Destination::Graph;
    EXPECT_EQ(Compact(server.ToValue(document.GetAllocator())), R"({"destination":"Graph"})");

    // The value 2 has no name on the wire. The writer has to throw here instead of leaving the
    // member out or writing a number that the reader would refuse.
    RequestMeta outside;
    outside.mDestination = static_cast<Destination>(2);
    ExpectThrows<std::runtime_error>([&] { (void)outside.ToValue(document.GetAllocator()); }, "No such string",
                                     "destination 2");
}

TEST(RequestMetaTest, WrittenMetaReadsBackUnchanged) {
    RequestMeta meta;
    meta.mPortName = "data";
    meta.mPortIndex = INT32_MAX;
    meta.mDestination = Destination::Graph;
    // Together with INT32_MAX above, this takes the round trip to both ends of the int range.
    meta.mSessionId = INT32_MIN;
    rapidjson::Document document;
    // The value is written with the allocator of the same document that then holds it, so its
    // memory lives as long as the value does.
    static_cast<rapidjson::Value&>(document) = meta.ToValue(document.GetAllocator());
    const RequestMeta read = RequestMeta::FromValue(document);
    EXPECT_EQ(read.mPortName, meta.mPortName);
    EXPECT_EQ(read.mPortIndex, meta.mPortIndex);
    EXPECT_EQ(read.mDestination, meta.mDestination);
    EXPECT_EQ(read.mSessionId, meta.mSessionId);
}

// ---- Type ids ----

TEST(ServerMessagesTest, TypeIdsAreTheWireNames) {
    // The names are spelled out as literals because clients see them in the "type" member. All of
    // them lie in Tervan::Graph, although the classes used here are in Tervan, so they cannot be
    // derived from the C++ names.
    const std::vector<std::pair<Tervan::TypeId, const char*>> cases = {
        {GraphActionData::GetTypeName(), "Tervan::Graph::GraphActionData"},
        {GraphInitRequestData::GetTypeName(), "Tervan::Graph::GraphInitRequestData"},
        {GraphInitResponseData::GetTypeName(), "Tervan::Graph::GraphInitResponseData"},
        {DeleteGraphData::GetTypeName(), "Tervan::Graph::DeleteGraphData"},
        {GraphDeletedData::GetTypeName(), "Tervan::Graph::GraphDeletedData"},
        {GraphStateData::GetTypeName(), "Tervan::Graph::GraphStateData"},
        {AddBridgeRequestData::GetTypeName(), "Tervan::Graph::AddBridgeRequestData"},
        {AddBridgeResponseData::GetTypeName(), "Tervan::Graph::AddBridgeResponseData"},
        {RemoveBridgeRequestData::GetTypeName(), "Tervan::Graph::RemoveBridgeRequestData"},
        {RemoveBridgeResponseData::GetTypeName(), "Tervan::Graph::RemoveBridgeResponseData"},
    };
    for (const auto& [typeId, name] : cases) {
        EXPECT_EQ(typeId.GetName(), name);
    }
    // The id asked of an instance has to agree with the static one; two of the messages are
    // checked for this.
    EXPECT_EQ(GraphStateData().GetTypeId(), GraphStateData::GetTypeName());
    EXPECT_EQ(DeleteGraphData().GetTypeId(), DeleteGraphData::GetTypeName());
}

// ---- Request readers that check the type ----

// A registry that knows one action and one data record.
class MessageRegistry {
public:
    MessageRegistry() {
        mRegistry.AddConverter(std::make_unique<Tervan::ToFromJsonConverter<Tervan::Graph::GraphActions::Stop>>());
        // This type has a converter but is not an action. It lets the refusal tests tell a type
        // that the registry does not know from one that it knows but that cannot stand in an
        // action list.
        mRegistry.AddConverter(std::make_unique<Tervan::ToFromJsonConverter<Tervan::Graph::VectorData<uint8_t>>>());
    }
    // Hands out a reference, so the MessageRegistry must outlive every reader that uses it.
    const Tervan::ConverterRegistry& Get() const { return mRegistry; }

private:
    Tervan::ConverterRegistry mRegistry;
};

// One row per message whose reader checks the type, so that the same list of faulty inputs can be
// run against each of them.
struct CheckedReader {
    const char* type;
    // Written out for each reader because the name that opens the text need not be the message's
    // own type name, so it cannot be built from type.
    const char* incorrectType;
    // Gives the readers one signature, since GraphActionData::FromValue also needs a converter
    // registry and the others do not.
    std::function<void(const rapidjson::Value&)> read;
    // Further members a valid message needs.
    const char* members;
};

// The GraphActionData entry captures registry by reference. The returned readers must not be used
// after the registry is gone, which is why the caller creates the registry before the loop.
std::vector<CheckedReader> CheckedReaders(const MessageRegistry& registry) {
    return {
        {"Tervan::Graph::GraphActionData", "GraphActionData FromValue: incorrect type",
         [&registry](const rapidjson::Value& v) { (void)GraphActionData::FromValue(v, registry.Get()); },
         R"(,"actions":[])"},
        {"Tervan::Graph::GraphInitRequestData", "GraphInitRequestData FromValue: incorrect type",
         [](const rapidjson::Value& v) { (void)GraphInitRequestData::FromValue(v); }, R"(,"newSessionId":1)"},
        {"Tervan::Graph::DeleteGraphData", "DeleteCaptureData FromValue: incorrect type",
         [](const rapidjson::Value& v) { (void)DeleteGraphData::FromValue(v); }, ""},
        {"Tervan::Graph::GraphStateData", "GraphStateData FromValue: incorrect type",
         [](const rapidjson::Value& v) { (void)GraphStateData::FromValue(v); }, R"(,"graphState":{})"},
    };
}

// The checks run as a chain: the value is an object, "type" is a string, it equals the message's
// own type, and "id" is an unsigned 64-bit integer. Each input breaks one link, and the expected
// text shows which link stopped it.
TEST(ServerMessagesTest, CheckedReadersRefuseKindTypeAndIdInOrder) {
    const MessageRegistry registry;
    for (const CheckedReader& reader : CheckedReaders(registry)) {
        const std::string type = std::string(R"("type":")") + reader.type + R"(")";
        // This text starts with a comma, or is empty, so it can follow the id directly. With the
        // other required members in place, a refusal can be put down to the fault under test; the
        // accepted message at the end of the loop confirms that they are valid.
        const std::string members = reader.members;
        const std::vector<std::pair<std::string, const char*>> cases = {
            {"[]", kNotObject},
            {"5", kNotObject},
            {R"({"id":1)" + members + "}", kNotString},
            {R"({"type":7,"id":1)" + members + "}", kNotString},
            {R"({"type":"Tervan::Graph::Other","id":1)" + members + "}", reader.incorrectType},
            {"{" + std::string(R"("type":")") + reader.type + R"(x","id":1)" + members + "}", reader.incorrectType},
            // The type is checked before the id.
            {R"({"type":"Tervan::Graph::Other","id":-1})", reader.incorrectType},
            {"{" + type + members + "}", kNotUint64},
            {"{" + type + R"(,"id":-1)" + members + "}", kNotUint64},
            {"{" + type + R"(,"id":1.5)" + members + "}", kNotUint64},
            {"{" + type + R"(,"id":"1")" + members + "}", kNotUint64},
            {"{" + type + R"(,"id":18446744073709551616)" + members + "}", kNotUint64},
        };
        for (const auto& [json, message] : cases) {
            // The parentheses matter: without them reader.type + ": " would try to add two char
            // pointers, which does not compile.
            ExpectThrows<std::runtime_error>([&] { reader.read(Parse(json)); }, message, reader.type + (": " + json));
        }
        // The largest id is read whole.
        reader.read(Parse("{" + type + R"(,"id":18446744073709551615)" + members + "}"));
    }
}

TEST(ServerMessagesTest, GraphInitRequestReadsIdAndNewSessionId) {
    // Both numbers sit at the edge of their types: the id is the unsigned 64-bit maximum and the
    // session id the signed 32-bit minimum.
    const auto message = GraphInitRequestData::FromValue(Parse(
        R"({"type":"Tervan::Graph::GraphInitRequestData","id":18446744073709551615,"newSessionId":-2147483648})"));
    EXPECT_EQ(message.mId, kMaxId);
    EXPECT_EQ(message.mNewSessionId, INT32_MIN);

    // Each text is pasted unquoted into the JSON, so "\"1\"" becomes a JSON string and "null" a
    // JSON null. Null is refused here, unlike in RequestMeta, because the new session id is
    // required.
    for (const char* sessionId : {"2147483648", "\"1\"", "1.0", "null"}) {
        const std::string json =
            std::string(R"({"type":"Tervan::Graph::GraphInitRequestData","id":1,"newSessionId":)") + sessionId + "}";
        ExpectThrows<std::runtime_error>([&] { (void)GraphInitRequestData::FromValue(Parse(json)); }, kNotInt, json);
    }
    // A missing session id gives the same text as one of the wrong kind, so callers cannot tell
    // the two apart from the message.
    const std::string noSession = R"({"type":"Tervan::Graph::GraphInitRequestData","id":1})";
    ExpectThrows<std::runtime_error>([&] { (void)GraphInitRequestData::FromValue(Parse(noSession)); }, kNotInt,
                                     noSession);
}

TEST(ServerMessagesTest, DeleteGraphReadsItsId) {
    const auto message = DeleteGraphData::FromValue(Parse(R"({"type":"Tervan::Graph::DeleteGraphData","id":42})"));
    EXPECT_EQ(message.mId, 42u);
}

TEST(ServerMessagesTest, GraphActionsAreConvertedInListOrder) {
    const MessageRegistry registry;
    // An empty action list is a valid message and yields no actions; only a missing or non-array
    // "actions" is refused.
    const auto empty = GraphActionData::FromValue(
        Parse(R"({"type":"Tervan::Graph::GraphActionData","id":3,"actions":[]})"), registry.Get());
    EXPECT_EQ(empty.mId, 3u);
    EXPECT_TRUE(empty.mActions.empty());

    const auto two = GraphActionData::FromValue(
        Parse(R"({"type":"Tervan::Graph::GraphActionData","id":4,"actions":[)"
              R"({"type":"Tervan::Graph::GraphActions::Stop"},{"type":"Tervan::Graph::GraphActions::Stop","x":1}]})"),
        registry.Get());
    // ASSERT ends the test at once. If the list were empty, the loop below would run zero times
    // and check nothing.
    ASSERT_EQ(two.mActions.size(), 2u);
    for (const auto& action : two.mActions) {
        // Has to be an ASSERT as well, because the next line dereferences the action.
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->GetTypeId(), Tervan::Graph::GraphActions::Stop::TypeId());
    }
}

TEST(ServerMessagesTest, GraphActionListRefusals) {
    const MessageRegistry registry;
    // Ends right after "actions": so that each case supplies the list and the closing brace of the
    // message.
    const std::string head = R"({"type":"Tervan::Graph::GraphActionData","id":1,"actions":)";
    // The refusals go from the outside in: "actions" must be an array, each element an object with
    // a "type", that type must have a converter, and the result must be an action.
    // VectorData<uint8_t> passes the converter lookup and fails only at the last step, hence its
    // different text. Two cases put the bad element second, which shows that one bad element
    // refuses the whole message even after a good one.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {R"({"type":"Tervan::Graph::GraphActionData","id":1})", "json value is not an array"},
        {head + "{}}", "json value is not an array"},
        {head + "null}", "json value is not an array"},
        {head + "[5]}", kNotObject},
        {head + R"([{"type":"Tervan::Graph::GraphActions::Stop"},[]]})", kNotObject},
        {head + "[{}]}",
         "JSON is required to have a 'type' member which contains the fully qualified C++ type of "
         "the object"},
        {head + R"([{"type":"Tervan::Graph::GraphActions::Nothing"}]})",
         "Could not find appropriate Converter for provided JSON type"},
        {head + R"([{"type":"Tervan::Graph::VectorData<uint8_t>"}]})", "failed to parse device adapter action"},
        {head + R"([{"type":"Tervan::Graph::GraphActions::Stop"},{"type":"Tervan::Graph::VectorData<uint8_t>"}]})",
         "failed to parse device adapter action"},
        // The type id is compared whole.
        {head + R"([{"type":"Tervan::Graph::GraphActions::Stop "}]})",
         "Could not find appropriate Converter for provided JSON type"},
    };
    for (const auto& [json, message] : cases) {
        ExpectThrows<std::runtime_error>([&] { (void)GraphActionData::FromValue(Parse(json), registry.Get()); },
                                         message, json);
    }
}

// ---- Graph state ----

TEST(ServerMessagesTest, GraphStateReaderCopiesTheStateAndIgnoresRequestId) {
    rapidjson::Document source =
        Parse(R"({"type":"Tervan::Graph::GraphStateData","id":9,"requestId":"not read","graphState":{"a":[1,"x"]}})");
    // The string in "requestId" would be the wrong kind for this numeric member. Reading succeeds
    // and mRequestId stays empty, so the reader does not look at it; only the writer puts a
    // request id on the wire.
    const GraphStateData message = GraphStateData::FromValue(source);
    source.SetNull(); // the message holds a copy of its own
    EXPECT_EQ(message.mId, 9u);
    EXPECT_FALSE(message.mRequestId.has_value());
    EXPECT_EQ(Compact(message.mGraphState), R"({"a":[1,"x"]})");

    // A message without "graphState" is accepted and holds a null state, so users of the message
    // must be ready for null.
    const GraphStateData without =
        GraphStateData::FromValue(Parse(R"({"type":"Tervan::Graph::GraphStateData","id":1})"));
    EXPECT_TRUE(without.mGraphState.IsNull());
}

TEST(ServerMessagesTest, GraphStateReaderRefusesTooDeepStateBeforeCopying) {
    // The limit itself must pass and one level more must fail. At 100000 levels a recursive copy
    // could exhaust the stack, so the depth has to be checked before any copying starts.
    for (const int depth : {Tervan::kMaxJsonDepth, Tervan::kMaxJsonDepth + 1, 100000}) {
        rapidjson::Document document = Parse(R"({"type":"Tervan::Graph::GraphStateData","id":1})");
        rapidjson::Document nested = NestedArrays(depth);
        // AddMember moves the value and does not copy it. The arrays still live in the allocator
        // of nested, so nested has to stay alive while document is being read.
        document.AddMember("graphState", nested.Move(), document.GetAllocator());
        if (depth <= Tervan::kMaxJsonDepth) {
            const GraphStateData message = GraphStateData::FromValue(document);
            // Looking only at the outermost kind is enough here: a state at the limit was accepted
            // and copied without an exception.
            EXPECT_TRUE(message.mGraphState.IsArray());
        } else {
            ExpectThrows<std::runtime_error>([&] { (void)GraphStateData::FromValue(document); },
                                             "json value is nested too deeply", std::to_string(depth));
        }
    }
}

TEST(ServerMessagesTest, GraphStateWriterOrdersMembersAndWritesRequestIdOnlyWhenPresent) {
    GraphStateData message;
    message.mId = 1;
    message.mGraphState.Parse(R"({"type":"Tervan::Graph::GraphState","graph":{"nodes":{}}})");
    rapidjson::Document document;
    EXPECT_EQ(Compact(message.ToValue(document.GetAllocator())),
              R"({"type":"Tervan::Graph::GraphStateData","id":1,"graphState":{"type":"Tervan::Graph::GraphState",)"
              R"("graph":{"nodes":{}}}})");

    // Zero counts as a present request id and is written between "id" and "graphState". Testing
    // the number instead of the optional would lose it.
    message.mRequestId = 0;
    EXPECT_EQ(Compact(message.ToValue(document.GetAllocator())),
              R"({"type":"Tervan::Graph::GraphStateData","id":1,"requestId":0,"graphState":{"type":)"
              R"("Tervan::Graph::GraphState","graph":{"nodes":{}}}})");

    // Ids of this size would lose digits if they passed through a double, which holds whole
    // numbers exactly only up to 2 to the power of 53.
    message.mId = kMaxId;
    message.mRequestId = kMaxId;
    rapidjson::Value written = message.ToValue(document.GetAllocator());
    // The written value is a copy: it outlives the message's own document.
    message.mGraphState.SetNull();
    EXPECT_EQ(Compact(written),
              R"({"type":"Tervan::Graph::GraphStateData","id":18446744073709551615,"requestId":18446744073709551615,)"
              R"("graphState":{"type":"Tervan::Graph::GraphState","graph":{"nodes":{}}}})");
}

// ToText takes the state as finished JSON text, while ToValue works on the parsed state. This test
// ties the two together: for the same input they must give identical bytes, so a change to the
// member order or escaping of one has to be made in the other as well.
TEST(ServerMessagesTest, GraphStateTextIsWhatTheWriterWritesWithMetaLast) {
    struct Case {
        uint64_t mId;
        std::optional<uint64_t> mRequestId;
        const char* mState;
        std::optional<int32_t> mSessionId;
    };
    // The second state has an escaped quote, a non-ASCII character and a newline, to show that the
    // text is carried over unchanged. The third has request id 0 and no session id, so it covers a
    // present zero and a shorter meta. The expression -2147483647 - 1 is INT32_MIN; written
    // directly, 2147483648 would not fit an int before the minus applies.
    for (const Case& c : {Case{1, std::nullopt, R"({"type":"Tervan::Graph::GraphState","graph":{"nodes":{}}})", 3},
                          Case{kMaxId, kMaxId, R"({"a":"\"\u00e9\n","b":[1,2.5,null]})", -2147483647 - 1},
                          Case{1, 0, "{}", std::nullopt}}) {
        GraphStateData message;
        message.mId = c.mId;
        message.mRequestId = c.mRequestId;
        message.mGraphState.Parse(c.mState);
        RequestMeta meta;
        meta.mDestination = Destination::GraphServer;
        meta.mSessionId = c.mSessionId;

        rapidjson::Document expected;
        rapidjson::Value value = message.ToValue(expected.GetAllocator());
        // Only the values change places. The message now sits in expected, whose allocator already
        // owns its memory, so "meta" can be added from that same allocator.
        static_cast<rapidjson::Value&>(expected).Swap(value);
        // AddMember appends, so "meta" comes after everything the writer wrote; that is the order
        // ToText must keep.
        expected.AddMember("meta", meta.ToValue(expected.GetAllocator()), expected.GetAllocator());
        EXPECT_EQ(GraphStateData::ToText(c.mId, c.mRequestId, Compact(message.mGraphState), meta), Compact(expected))
            << c.mState;
    }
}

// ---- Replies ----

TEST(ServerMessagesTest, RepliesWriteTypeThenId) {
    rapidjson::Document document;
    // The generic parameter lets one lambda serve reply types that share just an mId and a
    // ToValue. It takes the message by value, so a temporary can be passed in and given its id
    // here.
    const auto write = [&](auto message, uint64_t id) {
        message.mId = id;
        return Compact(message.ToValue(document.GetAllocator()));
    };
    // The id 0 shows that zero is still written. The id 4294967296 is 2 to the power of 32 and
    // would turn into 0 if it were cut to 32 bits on the way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {write(GraphInitResponseData(), 0), R"({"type":"Tervan::Graph::GraphInitResponseData","id":0})"},
        {write(GraphDeletedData(), 5), R"({"type":"Tervan::Graph::GraphDeletedData","id":5})"},
        {write(AddBridgeResponseData(), kMaxId),
         R"({"type":"Tervan::Graph::AddBridgeResponseData","id":18446744073709551615})"},
        {write(RemoveBridgeResponseData(), 4294967296),
         R"({"type":"Tervan::Graph::RemoveBridgeResponseData","id":4294967296})"},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(written, expected);
    }
}

// ---- Bridge requests ----

const char* const kValidBridge =
    R"({"fromGraphId":1,"fromPortName":"out","fromPortIndex":2,"toGraphId":-3,"toPortName":"in","toPortIndex":4})";

TEST(ServerMessagesTest, AddBridgeRequestReadsIdsAndBridgeWithoutCheckingType) {
    // Any type text is accepted, so picking the right reader is up to the caller.
    const auto message = AddBridgeRequestData::FromValue(Parse(
        std::string(R"({"type":"anything","id":18446744073709551615,"bridgeId":7,"bridge":)") + kValidBridge + "}"));
    EXPECT_EQ(message.mId, kMaxId);
    EXPECT_EQ(message.mBridgeId, 7u);
    // Graph ids in a bridge are signed 32-bit values, so -3 is valid, while the message id and the
    // bridge id are unsigned 64-bit. The extra parentheses keep the macro from splitting the
    // braced list at its commas.
    EXPECT_EQ(message.mBridge, (Bridge{1, "out", 2, -3, "in", 4}));
}

TEST(ServerMessagesTest, AddBridgeRequestRefusals) {
    // Has no "type" at all, which this reader permits.
    const std::string valid = std::string(R"({"id":1,"bridgeId":2,"bridge":)") + kValidBridge + "}";
    // Each entry holds a JSON pointer, the replacement text and the expected message. An entry
    // with nullptr has no replacement text, which is not the same as the text "null", a JSON null.
    // Missing and wrong members give the same message, as "/bridgeId" shows with both.
    const std::vector<std::tuple<const char*, const char*, const char*>> mutations = {
        {"/id", nullptr, kNotUint64},
        {"/id", "-1", kNotUint64},
        {"/bridgeId", nullptr, kNotUint64},
        {"/bridgeId", "1.5", kNotUint64},
        {"/bridge", nullptr, kNotObject},
        {"/bridge", "[]", kNotObject},
        {"/bridge", "\"b\"", kNotObject},
        {"/bridge/fromGraphId", nullptr, kNotInt},
        {"/bridge/fromGraphId", "2147483648", kNotInt},
        {"/bridge/fromPortName", "1", kNotString},
        {"/bridge/fromPortIndex", "\"2\"", kNotInt},
        {"/bridge/toGraphId", "null", kNotInt},
        {"/bridge/toPortName", nullptr, kNotString},
        {"/bridge/toPortIndex", "-2147483649", kNotInt},
    };
    for (const auto& [pointer, replacement, message] : mutations) {
        // Each round starts again from the valid text, so exactly one thing is wrong at a time and
        // the refusal belongs to that change.
        const rapidjson::Document document = TestSupport::Mutated(valid, pointer, replacement);
        ExpectThrows<std::runtime_error>([&] { (void)AddBridgeRequestData::FromValue(document); }, message,
                                         TestSupport::Context(pointer, replacement));
    }
    // A value that is not an object has no id.
    ExpectThrows<std::runtime_error>([] { (void)AddBridgeRequestData::FromValue(Parse("[]")); }, kNotUint64, "[]");
    // The bridge's members are read in order.
    const std::string twoWrong = R"({"id":1,"bridgeId":2,"bridge":{"toGraphId":"x","fromPortName":5}})";
    // If fromPortName were read first, its 5 would give the string text. The int text shows that
    // an int member is read ahead of it: fromGraphId, which is missing here, is refused just as
    // the wrong toGraphId would be.
    ExpectThrows<std::runtime_error>([&] { (void)AddBridgeRequestData::FromValue(Parse(twoWrong)); }, kNotInt,
                                     twoWrong);
}

TEST(ServerMessagesTest, RemoveBridgeRequestReadsIdsWithoutCheckingType) {
    // The numeric "type" would be refused by the readers that check it; here it has no effect.
    const auto message =
        RemoveBridgeRequestData::FromValue(Parse(R"({"id":5,"bridgeId":18446744073709551615,"type":3})"));
    EXPECT_EQ(message.mId, 5u);
    EXPECT_EQ(message.mBridgeId, kMaxId);
    // All four give the same text. The last input is a bare string, which is treated as a value
    // without an id and not reported as a non-object.
    for (const char* json : {R"({"bridgeId":1})", R"({"id":1})", R"({"id":1,"bridgeId":-1})", "\"x\""}) {
        ExpectThrows<std::runtime_error>([&] { (void)RemoveBridgeRequestData::FromValue(Parse(json)); }, kNotUint64,
                                         json);
    }
}

// ---- Nesting check ----

TEST(JsonNestingTest, CountsContainerLevelsWithoutRecursion) {
    // A scalar counts as 0 levels, and an object counts the same as an array. In [1,{"b":{}},[]]
    // the outer array is level 1, the object level 2 and the empty object inside it level 3, so
    // limit 2 fails and limit 3 passes. The trailing [] reaches only level 2, so the deepest
    // branch decides and not the last one.
    const std::vector<std::tuple<const char*, int, bool>> cases = {
        {"5", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[1]})", 1, false},
        {R"({"a":[1]})", 2, true},
        {R"([1,{"b":{}},[]])", 2, false},
        {R"([1,{"b":{}},[]])", 3, true},
    };
    for (const auto& [json, limit, within] : cases) {
        // The limit is printed along with the JSON because the same text appears with two limits
        // and opposite results.
        EXPECT_EQ(Tervan::IsJsonNestingWithin(Parse(json), limit), within) << json << " within " << limit;
    }
    // The limit is inclusive: 64 levels pass and 65 do not.
    EXPECT_TRUE(Tervan::IsJsonNestingWithin(NestedArrays(64), 64));
    EXPECT_FALSE(Tervan::IsJsonNestingWithin(NestedArrays(65), 64));
    // Far beyond the limit the answer must still be a plain false and not a stack overflow, since
    // GraphStateData relies on this check for input of any depth.
    EXPECT_FALSE(Tervan::IsJsonNestingWithin(NestedArrays(100000), 64));
}

} // namespace
