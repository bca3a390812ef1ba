/*
 * Checks the helper functions that read, write, merge and print rapidjson values, many of them
 * addressing a value by JSON pointer. Readers are held to the values they accept, the error they
 * throw and, where they fill an output argument, to leaving it alone on failure. Writers are held
 * to the path they create, to storing copies that do not depend on their source, and to changing
 * nothing when the pointer is invalid. Much of this is table-driven, with an empty optional for a
 * refusal. Two kinds of error recur: a runtime error with a fixed message, and a schema error for
 * a value of the wrong shape.
 */
#include "support/JsonTestSupport.h"
#include "tervan_base/json/JsonHelpers.h"

#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TestSupport::Parse;
using TestSupport::ExpectThrows;
using TestSupport::ExpectSchemaInvalid;

using Tervan::JsonToString;

// ---- Lookup ----

TEST(JsonPointerLookupTest, ResolvesOrGivesNull) {
    // The member names are chosen for the pointers below: "~/" needs escaping, "" is reached by an
    // empty token, "0" looks like an index, and 5000000000 does not fit a 32-bit index but is
    // still a good name.
    const rapidjson::Document document =
        Parse(R"({"a":{"b":[10,20]},"items":[1],"~/":5,"":7,"x y":8,"0":{"1":9},"n":3,"dup":1,"dup":2,)"
              R"("5000000000":11})");
    struct Case {
        const char* pointer;
        std::optional<int> found;
    };
    // In a token "~0" means "~" and "~1" means "/", so "/~0~1" finds the member "~/". A leading
    // "#" selects the URI fragment form, in which percent escapes are decoded first, so %20
    // matches a space while a raw space is invalid.
    const Case cases[] = {
        {"/a/b/1", 20},
        {"/a/b/0", 10},
        {"/items/0", 1},
        {"/items/1", std::nullopt},  // index not below the size
        {"/items/01", std::nullopt}, // leading zero: a member name, and arrays have none
        {"/items/-", std::nullopt},
        {"/items/x", std::nullopt},
        {"/a/missing", std::nullopt},
        {"/n/0", std::nullopt}, // a token on a number
        {"/~0~1", 5},
        {"/", 7},
        {"/0/1", 9}, // index tokens are member names on objects
        {"/dup", 1}, // the first member of a name
        {"/5000000000", 11},
        {"#/~0~1", 5},
        {"#/x%20y", 8},
        {"#/a/b/1", 20},
        // Not valid pointers: found nowhere.
        {"a", std::nullopt},
        {"/~2", std::nullopt},
        {"/a~", std::nullopt},
        {"#/%zz", std::nullopt},
        {"#/x y", std::nullopt},
        {"#/%FF", std::nullopt}, // not UTF-8
    };
    for (const auto& c : cases) {
        const rapidjson::Value* value = Tervan::GetValueByPointer(document, c.pointer);
        EXPECT_EQ(Tervan::HasValueAtPointer(document, c.pointer), c.found.has_value()) << c.pointer;
        if (c.found) {
            ASSERT_NE(value, nullptr) << c.pointer;
            ASSERT_TRUE(value->IsInt()) << c.pointer;
            EXPECT_EQ(value->GetInt(), *c.found) << c.pointer;
        } else {
            EXPECT_EQ(value, nullptr) << c.pointer;
        }
    }
    // The empty pointer has no tokens and names the root. Comparing addresses shows that the
    // lookup returns the node itself and not a copy.
    EXPECT_EQ(Tervan::GetValueByPointer(document, ""), &document);
    EXPECT_EQ(Tervan::GetValueByPointer(document, nullptr), nullptr);
}

TEST(JsonPointerLookupTest, LongPointersWork) {
    std::string pointer;
    std::string text = "1";
    // Works from the inside out: each name is put in front of the pointer and wrapped around the
    // text, so number 59 is outermost in both. The finished pointer has 60 tokens and 2030
    // characters.
    for (int i = 0; i < 60; ++i) {
        const std::string name = "member-with-a-rather-long-name-" + std::to_string(i);
        pointer = "/" + name + pointer;
        text = "{\"" + name + "\":" + text + "}";
    }
    const rapidjson::Document document = Parse(text);
    const rapidjson::Value* value = Tervan::GetValueByPointer(document, pointer.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetInt(), 1);
}

// ---- Primitive readers ----

template <typename T>
using Reader = void (*)(T&, const rapidjson::Value*);

// Reads `json` with `reader`: either the expected value, or the reader's message with the output untouched.
template <typename T>
void CheckReader(Reader<T> reader, const char* message, const char* json, std::optional<T> expected) {
    const rapidjson::Document document = Parse(json);
    T out{};
    // Keeps the starting value of T, such as 0 or an empty string, to compare with after a refused
    // read.
    const T untouched = out;
    if (expected) {
        reader(out, &document);
        EXPECT_EQ(out, *expected) << message << " of " << json;
    } else {
        ExpectThrows<std::runtime_error>([&] { reader(out, &document); }, message, std::string("reading ") + json);
        EXPECT_EQ(out, untouched) << json;
    }
}

template <typename T>
void CheckNullValue(Reader<T> reader, const char* message) {
    // A null pointer means that no value was found, which differs from a JSON null. The tables
    // cover JSON null, and both lead to the same message.
    T out{};
    ExpectThrows<std::runtime_error>([&] { reader(out, nullptr); }, message, std::string("null for ") + message);
}

TEST(JsonPrimitiveReaderTest, IntegerReadersAcceptTheirRangeOnly) {
    struct Case {
        const char* json;
        std::optional<int32_t> asInt;
        std::optional<uint32_t> asUint32;
        std::optional<int64_t> asInt64;
        std::optional<uint64_t> asUint64;
        std::optional<int16_t> asInt16;
        std::optional<uint8_t> asUint8;
    };
    // The 16-bit and 8-bit readers check only that the number fits an int and then keep its low
    // bits. So 300 becomes 300 - 256 = 44 as uint8_t, and 40000 becomes 40000 - 65536 = -25536 as
    // int16_t. A caller that needs the narrow range has to check it before narrowing. The wider
    // readers refuse what does not fit.
    const Case cases[] = {
        {"0", 0, 0u, 0, 0u, 0, 0},
        {"2147483647", 2147483647, 2147483647u, 2147483647, 2147483647u, -1, 255},
        {"2147483648", std::nullopt, 2147483648u, 2147483648, 2147483648u, std::nullopt, std::nullopt},
        {"-2147483648", INT32_MIN, std::nullopt, INT32_MIN, std::nullopt, 0, 0},
        {"-2147483649", std::nullopt, std::nullopt, -2147483649LL, std::nullopt, std::nullopt, std::nullopt},
        {"-1", -1, std::nullopt, -1, std::nullopt, -1, 255},
        {"4294967295", std::nullopt, 4294967295u, 4294967295LL, 4294967295u, std::nullopt, std::nullopt},
        {"4294967296", std::nullopt, std::nullopt, 4294967296LL, 4294967296u, std::nullopt, std::nullopt},
        {"300", 300, 300u, 300, 300u, 300, 44},
        {"40000", 40000, 40000u, 40000, 40000u, -25536, 64},
        {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX, 9223372036854775807u, std::nullopt,
         std::nullopt},
        {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN, std::nullopt, std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt, UINT64_MAX, std::nullopt, std::nullopt},
        // Numbers with a fraction or an exponent are floating point only, even when whole.
        {"5.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        CheckReader<int32_t>(Tervan::IntFromJson, "json value is not an int", c.json, c.asInt);
        CheckReader<uint32_t>(Tervan::Uint32FromJson, "json value is not a uint32_t", c.json, c.asUint32);
        CheckReader<int64_t>(Tervan::Int64FromJson, "json value is not an int64_t", c.json, c.asInt64);
        CheckReader<uint64_t>(Tervan::Uint64FromJson, "json value is not an uint64_t", c.json, c.asUint64);
        CheckReader<int16_t>(Tervan::Int16FromJson, "json value is not an int16_t", c.json, c.asInt16);
        CheckReader<uint8_t>(Tervan::Uint8FromJson, "json value is not an uint8_t", c.json, c.asUint8);
    }
}

TEST(JsonPrimitiveReaderTest, DoubleAndBoolReaders) {
    struct Case {
        const char* json;
        std::optional<double> asDouble;
        std::optional<bool> asBool;
    };
    // The double reader takes integers as well. 18446744073709551615 has no exact double, but the
    // parsed number and the literal round to the same one, so they compare equal. The bool reader
    // takes true and false alone, neither 0 nor the text "true".
    const Case cases[] = {
        {"5", 5.0, std::nullopt},
        {"2147483648", 2147483648.0, std::nullopt},
        {"-1", -1.0, std::nullopt},
        {"18446744073709551615", 18446744073709551615.0, std::nullopt},
        {"0.25", 0.25, std::nullopt},
        {"-1e300", -1e300, std::nullopt},
        {"true", std::nullopt, true},
        {"false", std::nullopt, false},
        {"0", 0.0, std::nullopt},
        {"\"true\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        CheckReader<double>(Tervan::DoubleFromJson, "json value is not a double", c.json, c.asDouble);
        CheckReader<bool>(Tervan::BoolFromJson, "json value is not an bool", c.json, c.asBool);
    }
}

TEST(JsonPrimitiveReaderTest, StringReaderStopsAtTheFirstZeroCharacter) {
    // The escape becomes a real zero character in the parsed string, and this reader takes the
    // value as a C string, so "cd" is lost. WholeStringFromJson, tested next, uses the stored
    // length.
    CheckReader<std::string>(Tervan::StringFromJson, "json value is not a string", R"("ab\u0000cd")", "ab");
    CheckReader<std::string>(Tervan::StringFromJson, "json value is not a string", R"("")", "");
    CheckReader<std::string>(Tervan::StringFromJson, "json value is not a string", R"("h\u00e9")", "h\xc3\xa9");
    CheckReader<std::string>(Tervan::StringFromJson, "json value is not a string", "5", std::nullopt);
    CheckReader<std::string>(Tervan::StringFromJson, "json value is not a string", "null", std::nullopt);
}

TEST(JsonPrimitiveReaderTest, WholeStringReaderKeepsZeroCharacters) {
    // The expected string is built with its length, 5, because construction from the literal alone
    // would stop at "ab" too.
    CheckReader<std::string>(Tervan::WholeStringFromJson, "json value is not a string", R"("ab\u0000cd")",
                             std::string("ab\0cd", 5));
    CheckReader<std::string>(Tervan::WholeStringFromJson, "json value is not a string", R"("h\u00e9")", "h\xc3\xa9");
    CheckReader<std::string>(Tervan::WholeStringFromJson, "json value is not a string", "5", std::nullopt);
    CheckNullValue<std::string>(Tervan::WholeStringFromJson, "json value is not a string");
}

TEST(JsonPrimitiveReaderTest, MissingValueThrowsEachReadersMessage) {
    CheckNullValue<bool>(Tervan::BoolFromJson, "json value is not an bool");
    CheckNullValue<int32_t>(Tervan::IntFromJson, "json value is not an int");
    CheckNullValue<uint32_t>(Tervan::Uint32FromJson, "json value is not a uint32_t");
    CheckNullValue<int64_t>(Tervan::Int64FromJson, "json value is not an int64_t");
    CheckNullValue<uint64_t>(Tervan::Uint64FromJson, "json value is not an uint64_t");
    CheckNullValue<int16_t>(Tervan::Int16FromJson, "json value is not an int16_t");
    CheckNullValue<uint8_t>(Tervan::Uint8FromJson, "json value is not an uint8_t");
    CheckNullValue<double>(Tervan::DoubleFromJson, "json value is not a double");
    CheckNullValue<std::string>(Tervan::StringFromJson, "json value is not a string");
}

TEST(JsonPrimitiveReaderTest, StringAtPointer) {
    const rapidjson::Document document = Parse(R"({"s":"text","n":1,"z":"a\u0000b"})");
    EXPECT_EQ(Tervan::StringAtPointer(document, "/s"), "text");
    EXPECT_EQ(Tervan::StringAtPointer(document, "/z"), "a");
    // A value of another type, an absent member and an invalid pointer all give the same message,
    // so the caller cannot tell them apart by it.
    for (const char* pointer : {"/n", "/missing", "not a pointer"}) {
        ExpectThrows<std::runtime_error>([&] { Tervan::StringAtPointer(document, pointer); },
                                         "json value is not a string", pointer);
    }
}

// ---- "#" hexadecimal ----

TEST(HashHexTest, WritesEightUpperCaseDigitsAndReadsThemBack) {
    struct Case {
        uint32_t number;
        const char* text;
    };
    const Case cases[] = {
        {0u, "#00000000"},          {255u, "#000000FF"},        {0xDEADBEEFu, "#DEADBEEF"},
        {0xFFFFFFFFu, "#FFFFFFFF"}, {0x0A0B0C0Du, "#0A0B0C0D"},
    };
    for (const auto& c : cases) {
        // A new document holds null, so the write also has to turn the root into an object with a
        // "color" member.
        rapidjson::Document document;
        Tervan::HashHexToJson(document, "/color", c.number);
        EXPECT_EQ(Tervan::StringAtPointer(document, "/color"), c.text);
        EXPECT_EQ(Tervan::HashHexFromJson(document, "/color"), c.number) << c.text;
    }
}

TEST(HashHexTest, ReadsWithStoulRules) {
    struct Case {
        const char* json;
        uint32_t number;
    };
    // Exactly eight characters follow each "#", with signs and spaces counted among them. The
    // minus case gives an unsigned long with all bits set, of which the low 32 bits are kept,
    // hence 0xFFFFFFFF.
    const Case cases[] = {
        {R"("#0000ff0a")", 0xFF0Au},     {R"("#  00000F")", 0xFu}, // leading white space
        {R"("#-0000001")", 0xFFFFFFFFu},                           // a sign wraps as stoul does
        {R"("#12zz5678")", 0x12u},                                 // stops at the first non-digit
        {R"("#+000000A")", 0xAu},
    };
    for (const auto& c : cases) {
        const rapidjson::Document document = Parse(std::string("{\"h\":") + c.json + "}");
        EXPECT_EQ(Tervan::HashHexFromJson(document, "/h"), c.number) << c.json;
    }
}

TEST(HashHexTest, RefusesOtherShapes) {
    for (const char* json :
         {R"("#0000000")", R"("#0000000FF")", R"("00000000F")", R"("")", R"("#0000\u000000F")", R"("x000000FF")"}) {
        // The text must have nine characters and start with "#". The inputs have 8 and 10
        // characters, nine without "#", none at all, a zero character that ends the text after
        // "#0000", and nine with a wrong first character.
        const rapidjson::Document document = Parse(std::string("{\"h\":") + json + "}");
        ExpectSchemaInvalid([&] { Tervan::HashHexFromJson(document, "/h"); }, json);
    }
    // The shape is right but stoul finds no digit to start with. Its std::invalid_argument comes
    // through as it is and not as a schema error, so a caller may meet both.
    const rapidjson::Document noDigits = Parse(R"({"h":"#zzzzzzzz"})");
    ExpectThrows<std::invalid_argument>([&] { Tervan::HashHexFromJson(noDigits, "/h"); }, "stoul", "no digits");
    const rapidjson::Document notString = Parse(R"({"h":255})");
    for (const char* pointer : {"/h", "/missing"}) {
        ExpectThrows<std::runtime_error>([&] { Tervan::HashHexFromJson(notString, pointer); },
                                         "json value is not a string", pointer);
    }
}

// ---- Base64 ----

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(Base64Test, EncodesStandardPaddedText) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // Three bytes become four characters. One byte left over gives two characters and "==", two
    // give three and "=". For "f", 0x66, the bits 011001 are 25 or Z, and 10 padded to 100000 is
    // 32 or g.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        Tervan::Base64BytesToJson(document, "/data", Bytes(c.plain));
        EXPECT_EQ(JsonToString(document, false), std::string("{\"data\":\"") + c.encoded + "\"}");
        EXPECT_EQ(Tervan::Base64BytesFromJson(document, "/data"), Bytes(c.plain)) << c.encoded;
    }
}

TEST(Base64Test, EveryByteValueAndLengthRoundTrips) {
    // 3145729 bytes give a text beyond what the encoder keeps per thread.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u, 257u, 4096u, 65537u, 3145729u, 5u}) {
        // Length 5 is tried after the largest one, so anything the long text left in the encoder's
        // per-thread storage would show in the short result.
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i) {
            // 131 is odd, so 256 successive values of i give 256 different bytes, and the lengths
            // from 256 up contain every byte value.
            bytes[i] = static_cast<uint8_t>((i * 131u + 7u) & 0xFFu);
        }
        rapidjson::Document document;
        Tervan::Base64BytesToJson(document, "/a/0", bytes);
        // Each group of three bytes, full or not, takes four characters: length 4 gives 6 / 3 * 4
        // = 8. Length 3145729 gives 4194308, four more than 4 MiB.
        EXPECT_EQ(Tervan::StringAtPointer(document, "/a/0").size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Tervan::Base64BytesFromJson(document, "/a/0"), bytes) << length;
    }
}

TEST(Base64Test, RefusesTextThatIsNotValidBase64) {
    for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zm9v!", "Zm 9v", "Zg==Zm9v", "Zm9v\n", "Zm=v", "Zg=A",
                             "\xc3\xa9\xc3\xa9"}) {
        // The refused texts lack padding, have padding in the wrong place or more text after it,
        // or contain white space or other foreign characters. The last is four bytes long, so its
        // length is fine and only its characters are wrong.
        rapidjson::Document document;
        Tervan::JsonSetStringByPointer(document, "/data", text);
        ExpectSchemaInvalid([&] { Tervan::Base64BytesFromJson(document, "/data"); }, text);
    }
}

TEST(Base64Test, DecodesTextUpToItsFirstZeroCharacter) {
    // The decoder sees "Zm9v" and ignores what follows the zero character, in line with
    // StringFromJson.
    const rapidjson::Document document = Parse(R"({"data":"Zm9v\u0000Zg=="})");
    EXPECT_EQ(Tervan::Base64BytesFromJson(document, "/data"), Bytes("foo"));
}

TEST(Base64Test, MissingOrNonStringValueIsNotAString) {
    const rapidjson::Document document = Parse(R"({"data":[1,2]})");
    // A value that is no string gives the string readers' runtime error, while a string with bad
    // Base64 gives a schema error.
    for (const char* pointer : {"/data", "/missing", "bad"}) {
        ExpectThrows<std::runtime_error>([&] { Tervan::Base64BytesFromJson(document, pointer); },
                                         "json value is not a string", pointer);
    }
}

// ---- Value with tolerance ----

TEST(ToleranceValueTest, ReadsMembersByNameFromAnyNumber) {
    struct Case {
        const char* json;
        double value;
        double plusOrMinus;
    };
    // An absent member reads as 0.0, the first of two equal names counts, and other members are
    // ignored. In the last case value is therefore 1.5 and not 9.
    const Case cases[] = {
        {"{}", 0.0, 0.0},
        {R"({"value":1,"plusOrMinus":2.5})", 1.0, 2.5},
        {R"({"plusOrMinus":-3,"value":18446744073709551615})", 18446744073709551615.0, -3.0},
        {R"({"value":1.5,"value":9,"other":"x"})", 1.5, 0.0},
    };
    for (const auto& c : cases) {
        const rapidjson::Document document = Parse(c.json);
        const Tervan::ToleranceValue read = Tervan::ToleranceValueFromJson(document);
        EXPECT_EQ(read.mValue, c.value) << c.json;
        EXPECT_EQ(read.mPlusOrMinus, c.plusOrMinus) << c.json;
        // Starts with 7 in both fields so that "{}" shows the reader setting absent members to 0.0
        // and not leaving the old numbers there.
        Tervan::ToleranceValue filled{7.0, 7.0};
        Tervan::ToleranceValueFromJson(filled, document);
        EXPECT_EQ(filled.mValue, c.value) << c.json;
        EXPECT_EQ(filled.mPlusOrMinus, c.plusOrMinus) << c.json;
    }
}

TEST(ToleranceValueTest, RefusesOtherShapes) {
    for (const char* json :
         {"[]", "5", "\"x\"", "null", R"({"value":"1"})", R"({"plusOrMinus":null})", R"({"value":{}})"}) {
        const rapidjson::Document document = Parse(json);
        ExpectSchemaInvalid([&] { Tervan::ToleranceValueFromJson(document); }, json);
        // Two different values, so the checks below would notice a refused read that changed or
        // swapped the fields.
        Tervan::ToleranceValue out{7.0, 8.0};
        ExpectSchemaInvalid([&] { Tervan::ToleranceValueFromJson(out, document); }, json);
        EXPECT_EQ(out.mValue, 7.0);
        EXPECT_EQ(out.mPlusOrMinus, 8.0);
    }
    const rapidjson::Document document = Parse(R"({"t":{"value":2}})");
    EXPECT_EQ(Tervan::ToleranceValueFromJson(document, "/t").mValue, 2.0);
    // A pointer that finds nothing is a schema error here, whereas the string readers report it as
    // "json value is not a string".
    ExpectSchemaInvalid([&] { Tervan::ToleranceValueFromJson(document, "/missing"); }, "missing pointer");
}

TEST(ToleranceValueTest, WritesValueThenPlusOrMinusAsFloatingPoint) {
    rapidjson::Document document;
    document.SetObject();
    const rapidjson::Value value = Tervan::ToleranceValueToJson({1.0, 0.5}, document.GetAllocator());
    // Whole numbers keep their ".0". The double reader accepts such text, but the integer readers
    // above refuse it, as they do "5.0".
    EXPECT_EQ(JsonToString(value, false), R"({"value":1.0,"plusOrMinus":0.5})");

    Tervan::ToleranceValueToJson(document, "/m/t", {-2.0, 0.0});
    EXPECT_EQ(JsonToString(document, false), R"({"m":{"t":{"value":-2.0,"plusOrMinus":0.0}}})");
    const Tervan::ToleranceValue back = Tervan::ToleranceValueFromJson(document, "/m/t");
    EXPECT_EQ(back.mValue, -2.0);
    EXPECT_EQ(back.mPlusOrMinus, 0.0);
}

// ---- Setters ----

TEST(JsonSetByPointerTest, CreatesThePath) {
    struct Case {
        const char* before; // null: a fresh document
        const char* pointer;
        const char* after;
    };
    // On an array, an index past the end pads with null and "-" appends. Another token, including
    // "01" and an index beyond 32 bits, replaces the whole array with an object, and its elements
    // are lost. A number in the way becomes an array for an index and an object for any other
    // token, "-" included. On an object each token is a name, the first of two equal names is
    // changed, and the empty pointer replaces the root.
    const Case cases[] = {
        {nullptr, "/a/b", R"({"a":{"b":"v"}})"},
        {"{}", "/a/b", R"({"a":{"b":"v"}})"},
        {R"({"z":1})", "/a", R"({"z":1,"a":"v"})"},
        {R"({"list":[]})", "/list/2", R"({"list":[null,null,"v"]})"},
        {R"({"list":[1,2,3]})", "/list/1", R"({"list":[1,"v",3]})"},
        {R"({"list":[1]})", "/list/-", R"({"list":[1,"v"]})"},
        {R"({"list":[1,2]})", "/list/x", R"({"list":{"x":"v"}})"},
        {R"({"list":[1,2]})", "/list/01", R"({"list":{"01":"v"}})"},
        {R"({"list":[]})", "/list/5000000000", R"({"list":{"5000000000":"v"}})"},
        {R"({"a":5})", "/a/0", R"({"a":["v"]})"},
        {R"({"a":5})", "/a/b", R"({"a":{"b":"v"}})"},
        {R"({"a":5})", "/a/-", R"({"a":{"-":"v"}})"},
        {R"({"0":1})", "/0", R"({"0":"v"})"},
        {R"({"a":1,"a":2})", "/a", R"({"a":"v","a":2})"},
        {R"({"a":{"deep":[1]}})", "/a", R"({"a":"v"})"},
        {R"({"a":{"b":1}})", "", R"("v")"},
        {"{}", "/x~1y/~0", R"({"x/y":{"~":"v"}})"},
        {"{}", "#/a%20b", R"({"a b":"v"})"},
        {"{}", "/", R"({"":"v"})"},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        // Skipped for the first case, which writes into a null document and expects the same
        // result as for "{}".
        if (c.before != nullptr) {
            document = Parse(c.before);
        }
        Tervan::JsonSetStringByPointer(document, c.pointer, "v");
        EXPECT_EQ(JsonToString(document, false), c.after) << c.pointer;
    }
}

TEST(JsonSetByPointerTest, InvalidPointerThrowsAndChangesNothing) {
    // In order: no leading slash, "~" at the end, "~" before a digit other than 0 or 1, a cut-off
    // percent escape, and a raw space in the fragment form.
    for (const char* pointer : {"a", "/~", "/a~2", "#/%4", "#/a b"}) {
        rapidjson::Document document = Parse(R"({"a":[1]})");
        const rapidjson::Value value(5);
        ExpectThrows<std::runtime_error>([&] { Tervan::JsonSetStringByPointer(document, pointer, "v"); },
                                         "invalid json pointer", pointer);
        ExpectThrows<std::runtime_error>([&] { Tervan::JsonSetValueByPointer(document, pointer, value); },
                                         "invalid json pointer", pointer);
        ExpectThrows<std::runtime_error>([&] { Tervan::HashHexToJson(document, pointer, 1); }, "invalid json pointer",
                                         pointer);
        // Compared after three failed writes, so each setter must check the whole pointer before
        // it creates or replaces anything.
        EXPECT_EQ(JsonToString(document, false), R"({"a":[1]})") << pointer;
    }
    rapidjson::Document document;
    ExpectThrows<std::runtime_error>([&] { Tervan::JsonSetStringByPointer(document, nullptr, "v"); },
                                     "invalid json pointer", "null pointer text");
}

TEST(JsonSetByPointerTest, StringIsCopiedUpToItsFirstZeroCharacter) {
    rapidjson::Document document;
    {
        std::string text("ab\0cd", 5);
        Tervan::JsonSetStringByPointer(document, "/s", text);
        // Overwriting the source, which is then destroyed with the block, shows that the document
        // holds its own copy.
        text.assign("overwritten");
    }
    EXPECT_EQ(JsonToString(document, false), R"({"s":"ab"})");
}

TEST(JsonSetByPointerTest, ValueIsDeepCopiedWithTheDocumentsAllocator) {
    rapidjson::Document target;
    {
        auto source = std::make_unique<rapidjson::Document>(Parse(R"({"name":"a long enough string","list":[1,"x"]})"));
        Tervan::JsonSetValueByPointer(target, "/copy", *source);
        // The source must still be whole. Plain assignment in rapidjson moves the value and leaves
        // null behind, so the setter has to copy explicitly.
        EXPECT_EQ(JsonToString(*source, false), R"({"name":"a long enough string","list":[1,"x"]})");
    }
    // The source and its allocator are gone; the copy must not refer to them.
    EXPECT_EQ(JsonToString(target, false), R"({"copy":{"name":"a long enough string","list":[1,"x"]}})");
}

TEST(JsonSetByPointerTest, ValueMayComeFromTheSameDocument) {
    rapidjson::Document document = Parse(R"({"a":{"b":"some text that is not short"}})");
    // Here the value copied is part of the tree being changed, so the copy must exist before the
    // target is touched. With t for the text, the steps give {"a":{"b":t,"c":{"b":t}}}, then
    // {"a":{"b":t}}, then {"b":t}. In the last two the target contains the source, and clearing it
    // first would lose the value.
    Tervan::JsonSetValueByPointer(document, "/a/c", document["a"]);
    Tervan::JsonSetValueByPointer(document, "/a", document["a"]["c"]);
    Tervan::JsonSetValueByPointer(document, "", document["a"]);
    EXPECT_EQ(JsonToString(document, false), R"({"b":"some text that is not short"})");
}

// ---- Merging ----

TEST(MergeValuesTest, AppendsMembersOfBothInOrderWithoutMerging) {
    rapidjson::Document result;
    rapidjson::Value merged;
    {
        const rapidjson::Document first = Parse(R"({"a":1,"o":{"x":[1,2]},"s":"first string value"})");
        const rapidjson::Document second = Parse(R"({"a":2,"o":{"y":3}})");
        // Both inputs and their allocators are gone after this block, so the result must be a deep
        // copy in the memory of the result document.
        merged = Tervan::MergeValues(first, second, result.GetAllocator());
    }
    // Names found in both inputs appear twice and are not combined. A lookup by name finds the
    // first one, so the values of the first argument win there, while those of the second are
    // still printed.
    EXPECT_EQ(JsonToString(merged, false), R"({"a":1,"o":{"x":[1,2]},"s":"first string value","a":2,"o":{"y":3}})");
    const rapidjson::Document empty = Parse("{}");
    EXPECT_EQ(JsonToString(Tervan::MergeValues(empty, empty, result.GetAllocator()), false), "{}");
}

TEST(MergeValuesTest, RefusesNonObjects) {
    const rapidjson::Document object = Parse(R"({"a":1})");
    rapidjson::Document result;
    // Each of these is tried as the second and as the first argument, since one valid object is
    // not enough.
    for (const char* json : {"[]", "1", "null", "\"a\""}) {
        const rapidjson::Document other = Parse(json);
        ExpectThrows<std::runtime_error>([&] { Tervan::MergeValues(object, other, result.GetAllocator()); },
                                         "MergeValues only supports objects", json);
        ExpectThrows<std::runtime_error>([&] { Tervan::MergeValues(other, object, result.GetAllocator()); },
                                         "MergeValues only supports objects", json);
    }
}

// ---- Text ----

TEST(JsonToStringTest, CompactAndPretty) {
    const rapidjson::Document one = Parse(R"({ "a" : 1 })");
    EXPECT_EQ(JsonToString(one, false), R"({"a":1})");
    const rapidjson::Document nested = Parse(R"({"a":[1,2.5],"b":{"c":"x"},"e":[]})");
    EXPECT_EQ(JsonToString(nested, false), R"({"a":[1,2.5],"b":{"c":"x"},"e":[]})");
    // The pretty form indents by four spaces, keeps an empty array on one line and ends without a
    // line break.
    EXPECT_EQ(JsonToString(nested, true),
              "{\n"
              "    \"a\": [\n"
              "        1,\n"
              "        2.5\n"
              "    ],\n"
              "    \"b\": {\n"
              "        \"c\": \"x\"\n"
              "    },\n"
              "    \"e\": []\n"
              "}");
    EXPECT_EQ(JsonToString(rapidjson::Value(rapidjson::kNullType), false), "null");
}

TEST(JsonToStringTest, NonFiniteNumberIsRefusedRatherThanTruncated) {
    // JSON has no form for these numbers. The rapidjson writer stops when it reaches one, which
    // would leave the text cut off after "b":, so its failure has to become an error.
    for (double number : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        rapidjson::Document document = Parse(R"({"a":1})");
        document.AddMember("b", rapidjson::Value(number), document.GetAllocator());
        for (bool pretty : {false, true}) {
            ExpectThrows<std::runtime_error>([&] { JsonToString(document, pretty); }, "json value cannot be written",
                                             pretty ? "pretty" : "compact");
        }
    }
}

TEST(JsonToStringTest, TextThatWouldNotBeValidUtf8IsRefused) {
    // A string of malformed bytes can only come from inside the process; it must not leave it.
    for (const std::string& bad : {std::string("\xFF"), std::string("\xED\xA0\x80"), std::string("ok\xC3")}) {
        // 0xFF does not occur in UTF-8, ED A0 80 would encode a surrogate, and "ok\xC3" ends in
        // the middle of a two-byte character. The strings are put in directly with their length,
        // without going through the parser.
        rapidjson::Document document(rapidjson::kObjectType);
        document.AddMember("name", rapidjson::Value(bad.data(), static_cast<rapidjson::SizeType>(bad.size()),
                                                    document.GetAllocator()),
                           document.GetAllocator());
        for (bool pretty : {false, true}) {
            ExpectThrows<std::runtime_error>([&] { JsonToString(document, pretty); }, "json value is not valid UTF-8",
                                             pretty ? "pretty" : "compact");
        }
    }
    // Valid characters of two and four bytes are written as they are, not as escapes, both in a
    // name and in a value.
    const rapidjson::Document fine = Parse("{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}");
    EXPECT_EQ(JsonToString(fine, false), "{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}");
}

TEST(JsonToStringTest, ByteCountsAreTheLengthsOfTheWrittenText) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) {
        controls.push_back(c);
    }
    std::vector<std::string> texts{"",
                                   "plain",
                                   controls,
                                   "\n\t\r\b\f",
                                   "say \"hi\" \\ back\\slash /",
                                   "\x7f",
                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                   std::string(1, '\0') + "zero"};
    for (char c = 0; c < 0x20; ++c) {
        // Control characters take two or six bytes each when escaped, plus two quotes for the
        // string. Three line breaks give 2 + 3 * 2 = 8 bytes, and three characters of value 1 give
        // 2 + 3 * 6 = 20.
        texts.push_back(std::string(3, c));
    }
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    for (const std::string& text : texts) {
        // The size is passed because some texts contain zero characters, which would end a C
        // string early.
        const rapidjson::Value value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
        EXPECT_EQ(Tervan::JsonStringBytes(text), JsonToString(value, false).size()) << testing::PrintToString(text);
        // Each text also serves as a member name, so the total at the end covers escaped names,
        // colons and commas as well as values.
        document.AddMember(rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator),
                           rapidjson::Value(value, allocator), allocator);
    }
    const rapidjson::Document numbers =
        Parse(R"([0,-1,18446744073709551615,-9223372036854775808,0.1,-1.5e-300,1e308])");
    const rapidjson::Document nested = Parse(R"({"a":[true,false,null,{}],"b":[[]]})");
    document.AddMember("numbers", rapidjson::Value(numbers, allocator), allocator);
    document.AddMember("nested", rapidjson::Value(nested, allocator), allocator);
    // JsonTextBytes has to agree with the compact form, down to the digits that the writer chooses
    // for numbers such as 0.1 and 1e308.
    EXPECT_EQ(Tervan::JsonTextBytes(document), JsonToString(document, false).size());
}

// ---- Containers ----

TEST(JsonContainersTest, VectorsBecomeArraysInOrder) {
    rapidjson::Document document;
    EXPECT_EQ(JsonToString(Tervan::Int32VectorToJson({}, document.GetAllocator()), false), "[]");
    EXPECT_EQ(JsonToString(Tervan::Int32VectorToJson({3, -1, INT32_MIN, INT32_MAX}, document.GetAllocator()), false),
              "[3,-1,-2147483648,2147483647]");
    rapidjson::Value strings;
    {
        const std::vector<std::string> source = {"Tervan::Graph::AnalogStore", "", std::string("a\0b", 3)};
        // The source vector ends with this block, so the array must own its characters. The string
        // with a zero character is kept whole, with length 3, unlike in JsonSetStringByPointer.
        strings = Tervan::StringVectorToJson(source, document.GetAllocator());
    }
    ASSERT_EQ(strings.Size(), 3u);
    EXPECT_STREQ(strings[0].GetString(), "Tervan::Graph::AnalogStore");
    EXPECT_EQ(strings[1].GetStringLength(), 0u);
    EXPECT_EQ(std::string(strings[2].GetString(), strings[2].GetStringLength()), std::string("a\0b", 3));
    EXPECT_EQ(JsonToString(Tervan::StringVectorToJson({}, document.GetAllocator()), false), "[]");
}

TEST(JsonContainersTest, PathFromJson) {
    const rapidjson::Document document = Parse(R"({"p":"/tmp/plug ins/libA.so","z":"a\u0000b","n":1})");
    EXPECT_EQ(Tervan::PathFromJson(document["p"]), std::filesystem::path("/tmp/plug ins/libA.so"));
    // Whole, so that its user refuses it rather than take the path "a".
    EXPECT_EQ(Tervan::PathFromJson(document["z"]).native(), std::string("a\0b", 3));
    // A number is refused with the same message as in the string readers and is not turned into
    // text.
    ExpectThrows<std::runtime_error>([&] { Tervan::PathFromJson(document["n"]); }, "json value is not a string",
                                     "number");
}

} // namespace
