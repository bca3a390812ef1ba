/*
 * Checks the one-line explanation given when a typed read of a JSON value fails: where the value
 * sits, what was expected and what was found. Each test parses a document and passes a failing
 * read to ExplainFailure, which clears the noted refusal, runs the read and gives the caught
 * exception to JsonRefusal::Explain together with the document. The note is kept outside both the
 * document and the exception, so the last test covers notes that don't belong to the failure at
 * hand, for which the answer is nullopt.
 */
#include "tervan_base/json/JsonRefusal.h"

#include "support/JsonTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using Tervan::FindMemberValue;
using Tervan::GetValueByPointer;
namespace JsonRefusal = Tervan::JsonRefusal;

// What Explain makes of the failure of `read` on `document`.
std::optional<std::string> ExplainFailure(const rapidjson::Value& document,
                                          const std::function<void(const rapidjson::Value&)>& read) {
    // The note outlives a single read, so one left by an earlier case has to go before this read
    // starts.
    JsonRefusal::Forget();
    try {
        read(document);
    } catch (const std::exception& error) {
        return JsonRefusal::Explain(document, error);
    }
    // Without this, a read that succeeds would return nullopt and look like a pass in the test
    // that expects no explanation.
    ADD_FAILURE() << "the read did not fail";
    return std::nullopt;
}

// Returns a reference into root, not a copy, because a refused value is placed by where it lies in
// the document and a copy would lie elsewhere.
const rapidjson::Value& At(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* value = GetValueByPointer(root, pointer);
    EXPECT_NE(value, nullptr) << pointer;
    return *value;
}

TEST(JsonRefusalTest, NamesTheRefusedMemberWhatWasExpectedAndWhatWasFound) {
    const rapidjson::Document document = TestSupport::Parse(
        R"({"a":{"n":5,"s":"text","list":[true,null],"o":{},"~/x":1.5,"big":18446744073709551615}})");
    struct Case {
        const char* name;
        std::function<void(const rapidjson::Value&)> read;
        const char* line;
    };
    // Targets for the readers, captured by reference in the cases below. They are not checked
    // afterwards, since every read here is meant to fail.
    std::string text;
    int32_t int32 = 0;
    int64_t int64 = 0;
    uint64_t uint64 = 0;
    bool flag = false;
    double number = 0;
    // Paths are written as JSON pointers, where ~ becomes ~0 and / becomes ~1, so the member "~/x"
    // is shown as /a/~0~1x. In the two "missing" cases the reader receives a null pointer and has
    // no value to locate, so the path has to come from the lookup that missed: looking up "x/y" in
    // /a gives /a/x~1y. The member "big" holds the largest unsigned 64-bit number, which is an
    // integer but doesn't fit a signed one.
    const Case cases[] = {
        {"number for a string", [&](const auto& root) { Tervan::StringFromJson(text, &At(root, "/a/n")); },
         "json value at /a/n: expected a string, found the number 5"},
        {"string for an int", [&](const auto& root) { Tervan::IntFromJson(int32, &At(root, "/a/s")); },
         "json value at /a/s: expected an integer from -2147483648 to 2147483647, found the string \"text\""},
        {"null in an array", [&](const auto& root) { Tervan::BoolFromJson(flag, &At(root, "/a/list/1")); },
         "json value at /a/list/1: expected true or false, found null"},
        {"object", [&](const auto& root) { Tervan::Uint64FromJson(uint64, &At(root, "/a/o")); },
         "json value at /a/o: expected an integer from 0 to 18446744073709551615, found an object"},
        {"array", [&](const auto& root) { Tervan::DoubleFromJson(number, &At(root, "/a/list")); },
         "json value at /a/list: expected a number, found an array"},
        {"escaped name", [&](const auto& root) { Tervan::Int64FromJson(int64, &At(root, "/a/~0~1x")); },
         "json value at /a/~0~1x: expected an integer from -9223372036854775808 to 9223372036854775807, found the "
         "number 1.5"},
        {"out of range", [&](const auto& root) { Tervan::Int64FromJson(int64, &At(root, "/a/big")); },
         "json value at /a/big: expected an integer from -9223372036854775808 to 9223372036854775807, found the "
         "number 18446744073709551615"},
        {"missing at a pointer",
         [&](const auto& root) { Tervan::StringFromJson(text, GetValueByPointer(root, "/a/missing")); },
         "json value at /a/missing: expected a string, found nothing"},
        {"missing member",
         [&](const auto& root) { Tervan::BoolFromJson(flag, FindMemberValue(At(root, "/a"), "x/y")); },
         "json value at /a/x~1y: expected true or false, found nothing"},
        {"string at a pointer", [&](const auto& root) { Tervan::StringAtPointer(root, "/a/o"); },
         "json value at /a/o: expected a string, found an object"},
        {"whole string", [&](const auto& root) { Tervan::WholeStringFromJson(text, &At(root, "/a/n")); },
         "json value at /a/n: expected a string, found the number 5"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ExplainFailure(document, test.read), test.line) << test.name;
    }
}

TEST(JsonRefusalTest, NamesTheValueWithoutAUsableTypeInARegistryRead) {
    const rapidjson::Document document =
        TestSupport::Parse(R"({"actions":[{"type":"Tervan::Nope"},{"id":1},{"type":7},3]})");
    // Left empty, so even a well-formed type id is unknown to it.
    const Tervan::ConverterRegistry registry;
    struct Case {
        const char* pointer;
        const char* line;
    };
    // The path goes down to the "type" member while the value is an object, even if that member is
    // absent. For the plain number 3 there is no member to point at, so the value itself is named.
    const Case cases[] = {
        {"/actions/0", "json value at /actions/0/type: expected a known type id, found the string \"Tervan::Nope\""},
        {"/actions/1", "json value at /actions/1/type: expected a type id (a string), found nothing"},
        {"/actions/2", "json value at /actions/2/type: expected a type id (a string), found the number 7"},
        {"/actions/3", "json value at /actions/3: expected an object with a \"type\" member, found the number 3"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ExplainFailure(document, [&](const auto& root) { registry.FromJson(At(root, test.pointer)); }),
                  test.line)
            << test.pointer;
    }
}

TEST(JsonRefusalTest, ClientTextOnTheLineIsEscapedAndCut) {
    const std::string longText(300, 'x');
    const rapidjson::Document document = TestSupport::Parse(R"({"bad\nname":")" + longText + R"(","quote\\":1})");
    int32_t out = 0;
    const auto line = ExplainFailure(
        document, [&](const auto& root) { Tervan::IntFromJson(out, FindMemberValue(root, "bad\nname")); });
    ASSERT_TRUE(line.has_value());
    // A line break taken from client text would split the explanation in two, so it must come out
    // as a backslash followed by n.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    EXPECT_NE(line->find("json value at /bad\\nname: "), std::string::npos) << *line;
    // The text is cut, but its full length of 300 bytes is still reported.
    EXPECT_NE(line->find("... (300 bytes)\""), std::string::npos) << *line;
    EXPECT_LT(line->size(), 400u);

    std::string text;
    // The name ends in one backslash, and the line shows it as two.
    EXPECT_EQ(ExplainFailure(document, [&](const auto& root) { Tervan::StringFromJson(text, &At(root, "/quote\\")); }),
              "json value at /quote\\\\: expected a string, found the number 1");
}

TEST(JsonRefusalTest, ExplainsNothingItCannotPlace) {
    const rapidjson::Document document = TestSupport::Parse(R"({"n":5,"s":"text"})");
    // Holds the same 5 at /n as the first document, so comparing paths or contents could not tell
    // the two apart; only the identity of the value can.
    const rapidjson::Document other = TestSupport::Parse(R"({"n":5})");
    std::string text;
    struct Case {
        const char* name;
        std::function<void(const rapidjson::Value&)> read;
    };
    const Case cases[] = {
        // The refused value lies in another document.
        {"other document", [&](const auto&) { Tervan::StringFromJson(text, &At(other, "/n")); }},
        // The failure is not the noted refusal.
        {"other failure",
         [&](const auto& root) {
             try {
                 Tervan::StringFromJson(text, &At(root, "/n"));
             } catch (const std::runtime_error&) {
             }
             // Both exceptions can be caught as std::runtime_error, so the type alone doesn't
             // separate them. The swallowed read has left its note behind, and that note must not
             // be used to explain this failure.
             throw std::runtime_error("something else");
         }},
        // A null the reader was handed after a lookup that found its value.
        {"null after a hit",
         [&](const auto& root) {
             // The successful lookup is what matters: after a miss, a null pointer would be
             // explained with the missed path, as in the "missing member" case above.
             At(root, "/s");
             Tervan::StringFromJson(text, nullptr);
         }},
        // Forgotten before the failure surfaced.
        {"forgotten",
         [&](const auto& root) {
             try {
                 Tervan::StringFromJson(text, &At(root, "/n"));
             } catch (const std::runtime_error&) {
                 // The rethrown exception is the very one the refusal raised, so it is only the
                 // dropped note that leaves it unexplained.
                 JsonRefusal::Forget();
                 throw;
             }
         }},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ExplainFailure(document, test.read), std::nullopt) << test.name;
    }
}

} // namespace
