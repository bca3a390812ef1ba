#pragma once

#include "tervan_base/ToleranceValue.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Helpers with which every JSON form of the system is read and written.
//
// Pointer texts are JSON Pointers ("/a/b", "~0" for "~", "~1" for "/"), or the URI fragment form beginning with "#"
// (which may also hold "%" and two hexadecimal digits per byte). The empty text is the root. A token is an array index
// when it is "0" or digits without a leading zero that fit below 4294967295; any other token is a member name, and on
// an object every token is a member name. Texts are parsed on every call.
//
// A text that is not a valid pointer (or a null text) finds nothing: lookups give null, the readers at a pointer fail
// as they do for a missing value, and the setters throw std::runtime_error "invalid json pointer" without changing
// the document.
//
// Setters create the path they need (the create operation of rapidjson's JSON Pointer): a missing member is appended
// to its object, an index past the end of an array pads the array with nulls, "-" appends to an array, a name token
// turns an array into an empty object, and a token on a value that is neither an object nor an array replaces it by an
// empty object (name) or array (index). Whatever stood at the end of the path is replaced.
//
// The helpers keep no state; a document must not be used by two threads at once.

namespace Tervan {

using JsonAllocator = rapidjson::Value::AllocatorType;

// The value the pointer reaches under `root`, or null when any token does not resolve.
const rapidjson::Value* GetValueByPointer(const rapidjson::Value& root, const char* pointer);
bool HasValueAtPointer(const rapidjson::Value& root, const char* pointer);
// The first member named `name`, or null when there is none or `object` is not an object: the lookup of a one-token
// pointer without parsing a pointer text.
const rapidjson::Value* FindMemberValue(const rapidjson::Value& object, const char* name);

// Primitive readers. `value` may be null (a member that a lookup did not find). A null pointer or a value of another
// kind throws std::runtime_error with the reader's fixed message and leaves `out` unchanged. A number written with a
// fraction or an exponent is a floating-point number only; an integer is accepted by every reader whose range holds
// it. A refusal is noted for JsonRefusal::Explain, as are the lookups above.
void BoolFromJson(bool& out, const rapidjson::Value* value);
void IntFromJson(int32_t& out, const rapidjson::Value* value);
void Uint32FromJson(uint32_t& out, const rapidjson::Value* value);
void Int64FromJson(int64_t& out, const rapidjson::Value* value);
void Uint64FromJson(uint64_t& out, const rapidjson::Value* value);
// Accepts any signed 32-bit integer and keeps its low 16 bits.
void Int16FromJson(int16_t& out, const rapidjson::Value* value);
// Accepts any signed 32-bit integer and keeps its low 8 bits.
void Uint8FromJson(uint8_t& out, const rapidjson::Value* value);
// Any number; an integer becomes the nearest double.
void DoubleFromJson(double& out, const rapidjson::Value* value);
// The characters up to the first zero character.
void StringFromJson(std::string& out, const rapidjson::Value* value);
// Every character of the string, zero characters included, with StringFromJson's message otherwise. For paths: one
// that holds a zero character is refused by its user rather than taken for the shorter path before the zero.
void WholeStringFromJson(std::string& out, const rapidjson::Value* value);

// The string at the pointer (up to its first zero character); nothing there, or not a string, throws
// std::runtime_error "json value is not a string".
std::string StringAtPointer(const rapidjson::Value& root, const char* pointer);

// Reads "#" and 8 hexadecimal digits (as written by HashHexToJson) with std::stoul in base 16, keeping the low 32
// bits. The string is read as StringAtPointer does; one that is not 9 characters long or does not begin with "#"
// throws RapidjsonException "json schema invalid"; no digit at all after "#" throws std::invalid_argument "stoul".
uint32_t HashHexFromJson(const rapidjson::Value& root, const char* pointer);

// Decodes the padded standard Base64 text at the pointer (read as StringAtPointer does). Text that is not valid
// Base64 throws RapidjsonException "json schema invalid".
std::vector<uint8_t> Base64BytesFromJson(const rapidjson::Value& root, const char* pointer);

// The value must be an object, else RapidjsonException "json schema invalid". "value" and "plusOrMinus" are found by
// name (the first of that name) and read from any number; an absent member reads as 0, a member that is not a
// number throws "json schema invalid". The pointer form treats a pointer that finds nothing as a non-object.
ToleranceValue ToleranceValueFromJson(const rapidjson::Value& value);
void ToleranceValueFromJson(ToleranceValue& out, const rapidjson::Value& value);
ToleranceValue ToleranceValueFromJson(const rapidjson::Value& root, const char* pointer);

// {"value": double, "plusOrMinus": double}, in that order; both are written as floating-point numbers.
rapidjson::Value ToleranceValueToJson(const ToleranceValue& value, JsonAllocator& allocator);
void ToleranceValueToJson(rapidjson::Document& document, const char* pointer, const ToleranceValue& value);

// Setters: each uses the document's allocator and replaces the value at the end of the created path.
// A copy of the text up to its first zero character.
void JsonSetStringByPointer(rapidjson::Document& document, const char* pointer, const std::string& text);
// A deep copy of `value`, taken before the path is created, so `value` may lie inside the same document.
void JsonSetValueByPointer(rapidjson::Document& document, const char* pointer, const rapidjson::Value& value);
// "#" and the number as 8 upper-case hexadecimal digits.
void HashHexToJson(rapidjson::Document& document, const char* pointer, uint32_t number);
// The standard Base64 text of the bytes, padded with "=", without line breaks. A buffer whose text would not fit a
// JSON string (4 GiB) throws std::length_error.
void Base64BytesToJson(rapidjson::Document& document, const char* pointer, std::span<const uint8_t> bytes);

// A new object holding deep copies of every member of `first`, then of every member of `second`, each in its order.
// Nothing is merged: a name in both stands twice, the one from `first` first. A non-object throws
// std::runtime_error "MergeValues only supports objects".
rapidjson::Value MergeValues(const rapidjson::Value& first, const rapidjson::Value& second, JsonAllocator& allocator);

// The JSON text of the value: compact, or indented with 4 spaces per level when `pretty`. A value that has no JSON
// text (a floating-point number that is not finite) throws std::runtime_error "json value cannot be written"; one
// whose text would not be valid UTF-8 (a string holding malformed bytes) throws "json value is not valid UTF-8".
std::string JsonToString(const rapidjson::Value& value, bool pretty);

// The bytes of the compact text JsonToString writes for `text` as a JSON string (its quotes and escapes included), and
// for `value`, counted by the same writer without keeping the text.
size_t JsonStringBytes(std::string_view text);
size_t JsonTextBytes(const rapidjson::Value& value);

rapidjson::Value Int32VectorToJson(const std::vector<int32_t>& values, JsonAllocator& allocator);
rapidjson::Value StringVectorToJson(const std::vector<std::string>& strings, JsonAllocator& allocator);

// The path named by a JSON string, read whole as WholeStringFromJson does.
std::filesystem::path PathFromJson(const rapidjson::Value& value);

} // namespace Tervan
