/*
 * Moves typed values between C++ and rapidjson trees, and turns trees into text. Reading starts
 * with a lookup that returns null for a missing value; the typed readers then refuse null and
 * wrong types alike before they write their result. Writing builds a value in the document's
 * allocator and hands it to SetAtPointer, which creates the path and moves it in. Both directions
 * parse JSON pointers through WithPointer, so an oversized index means the same when read as when
 * written. The text functions check or count what the rapidjson writers produce.
 */
#include "tervan_base/json/JsonHelpers.h"

#include "tervan_base/Utilities.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/json/JsonRefusal.h"
#include "tervan_base/json/RapidjsonException.h"

#include <modp_b64.h>
#include <rapidjson/pointer.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace Tervan {
namespace {

// Parsed tokens live in a small pool on the stack, so that a short pointer costs no heap allocation.
using TokenAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using Pointer = rapidjson::GenericPointer<rapidjson::Value, TokenAllocator>;

// A longer pointer still works: the allocator goes to the heap once this pool is used up.
constexpr size_t kPointerPoolBytes = 512;
// The highest value is rapidjson's mark for "not an index", so with 32-bit sizes the largest real
// index is 4294967294.
constexpr uint64_t kLargestIndex = rapidjson::kPointerInvalidIndex - 1;

// rapidjson's overflow check misses some ten-digit tokens (5000000000 parses as 705032704); those are member names.
bool IsOverflowedIndex(const Pointer::Token& token) {
    // Names carry the invalid index already, and nine digits reach at most 999999999, which fits.
    if (token.index == rapidjson::kPointerInvalidIndex || token.length < 10) {
        return false;
    }
    // rapidjson takes no token with a leading zero as an index, so eleven digits mean at least
    // 10000000000.
    if (token.length > 10) {
        return true;
    }
    // Ten digits reach at most 9999999999: too much for 32 bits, but exact in 64.
    uint64_t index = 0;
    for (rapidjson::SizeType i = 0; i < token.length; ++i) {
        index = index * 10 + static_cast<uint64_t>(token.name[i] - '0');
    }
    return index > kLargestIndex;
}

// Parses `text` and hands `use` the parsed pointer, or null when the text is not a valid pointer.
template <typename Use>
decltype(auto) WithPointer(const char* text, Use&& use) {
    // Declared before the allocator and the pointer, which live in it. What `use` receives dies
    // with this call, so its result must not refer to the parsed pointer or its tokens.
    alignas(std::max_align_t) char pool[kPointerPoolBytes];
    TokenAllocator allocator(pool, sizeof(pool));
    if (text == nullptr) {
        return use(static_cast<const Pointer*>(nullptr));
    }
    Pointer pointer(text, &allocator);
    if (!pointer.IsValid()) {
        return use(static_cast<const Pointer*>(nullptr));
    }
    const Pointer::Token* tokens = pointer.GetTokens();
    const size_t count = pointer.GetTokenCount();
    bool overflowed = false;
    for (size_t i = 0; i < count && !overflowed; ++i) {
        overflowed = IsOverflowedIndex(tokens[i]);
    }
    if (!overflowed) {
        return use(static_cast<const Pointer*>(&pointer));
    }
    // A shallow copy: the names still lie in `pointer`, and `repaired` uses the tokens of `fixed`
    // without copying them, so both must outlive it.
    std::vector<Pointer::Token> fixed(tokens, tokens + count);
    for (auto& token : fixed) {
        if (IsOverflowedIndex(token)) {
            // Without an index the token matches an object member by its text and no array
            // element.
            token.index = rapidjson::kPointerInvalidIndex;
        }
    }
    const Pointer repaired(fixed.data(), fixed.size());
    return use(&repaired);
}

// Creates the path and moves `value` to its end; an invalid pointer throws before the document is changed.
void SetAtPointer(rapidjson::Document& document, const char* text, rapidjson::Value&& value) {
    // `value` is moved, not copied, so its memory must come from this document's allocator or
    // outlive the document.
    WithPointer(text, [&](const Pointer* pointer) {
        if (pointer == nullptr) {
            throw std::runtime_error("invalid json pointer");
        }
        pointer->Create(document, document.GetAllocator()) = value; // rapidjson's assignment moves
    });
}

// Base64 text is encoded into a per-thread buffer before it is copied into the document: a fresh buffer of a few
// megabytes page-faults on every call and costs far more than the encoding. Texts beyond the bound get a buffer of
// their own, so that no thread keeps more than this.
constexpr size_t kMaxKeptEncodingBytes = 4u << 20;

// The buffer is uninitialised and valid until the next call on this thread, or as long as `large`
// when that was filled. Exactly 4194304 bytes still use the kept buffer.
char* EncodingBuffer(size_t capacity, std::unique_ptr<char[]>& large) {
    if (capacity > kMaxKeptEncodingBytes) {
        large = std::make_unique_for_overwrite<char[]>(capacity);
        return large.get();
    }
    thread_local std::unique_ptr<char[]> kept;
    thread_local size_t keptCapacity = 0;
    // The kept buffer only grows: after a text needing 3 MB, one needing 2 MB reuses it.
    if (keptCapacity < capacity) {
        kept = std::make_unique_for_overwrite<char[]>(capacity);
        // Set after the allocation, so that a failed one leaves the old buffer with its right
        // size.
        keptCapacity = capacity;
    }
    return kept.get();
}

// The attribute tells the compiler that code after a failed check, such as a dereference, is not
// reached.
[[noreturn]] void ThrowSchemaInvalid() {
    throw RapidjsonException(kJsonSchemaInvalid);
}

// A number member found by name: absent reads as 0, present but not a number is a shape error.
double NumberMemberOrZero(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        return 0.0;
    }
    if (!member->value.IsNumber()) {
        ThrowSchemaInvalid();
    }
    return member->value.GetDouble();
}

} // namespace

// Null stands for an invalid pointer as well as for a path that leads nowhere.
const rapidjson::Value* GetValueByPointer(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* found = WithPointer(pointer, [&](const Pointer* parsed) -> const rapidjson::Value* {
        return parsed == nullptr ? nullptr : parsed->Get(root);
    });
    // Noted for hits and misses, before the caller can refuse the result.
    JsonRefusal::NoteLookup(root, pointer, false, found);
    return found;
}

// `name` is one literal member name: "a/b" is not split as a pointer would be. Of duplicate
// members the first is found.
const rapidjson::Value* FindMemberValue(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* found = nullptr;
    // FindMember may be called on objects only; anything else counts as not found.
    if (object.IsObject()) {
        const auto member = object.FindMember(name);
        found = member == object.MemberEnd() ? nullptr : &member->value;
    }
    JsonRefusal::NoteLookup(object, name, true, found);
    return found;
}

// A JSON null counts as present: for {"a":null} the pointer "/a" gives true.
bool HasValueAtPointer(const rapidjson::Value& root, const char* pointer) {
    return GetValueByPointer(root, pointer) != nullptr;
}

// As in the readers below, null means an absent value, and `out` is written only after the check
// has passed.
void BoolFromJson(bool& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsBool()) {
        JsonRefusal::Refuse(value, "true or false", "json value is not an bool");
    }
    out = value->GetBool();
}

void IntFromJson(int32_t& out, const rapidjson::Value* value) {
    // Goes by how the number was written: 1 passes, while 1.0 is a floating-point value and is
    // refused.
    if (value == nullptr || !value->IsInt()) {
        JsonRefusal::Refuse(value, "an integer from -2147483648 to 2147483647", "json value is not an int");
    }
    out = value->GetInt();
}

void Uint32FromJson(uint32_t& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsUint()) {
        JsonRefusal::Refuse(value, "an integer from 0 to 4294967295", "json value is not a uint32_t");
    }
    out = value->GetUint();
}

void Int64FromJson(int64_t& out, const rapidjson::Value* value) {
    // Takes 3000000000, which IntFromJson refuses.
    if (value == nullptr || !value->IsInt64()) {
        JsonRefusal::Refuse(value, "an integer from -9223372036854775808 to 9223372036854775807",
                            "json value is not an int64_t");
    }
    out = value->GetInt64();
}

void Uint64FromJson(uint64_t& out, const rapidjson::Value* value) {
    // Takes 9223372036854775808, one above the signed limit, and refuses negative numbers.
    if (value == nullptr || !value->IsUint64()) {
        JsonRefusal::Refuse(value, "an integer from 0 to 18446744073709551615", "json value is not an uint64_t");
    }
    out = value->GetUint64();
}

void Int16FromJson(int16_t& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsInt()) {
        JsonRefusal::Refuse(value, "an integer from -2147483648 to 2147483647", "json value is not an int16_t");
    }
    // The check admits the 32-bit range named in the refusal; the cast keeps the low 16 bits, so
    // 70000 gives 4464.
    out = static_cast<int16_t>(value->GetInt());
}

void Uint8FromJson(uint8_t& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsInt()) {
        JsonRefusal::Refuse(value, "an integer from -2147483648 to 2147483647", "json value is not an uint8_t");
    }
    // Keeps the low 8 bits in the same way: 300 gives 44 and -1 gives 255.
    out = static_cast<uint8_t>(value->GetInt());
}

void DoubleFromJson(double& out, const rapidjson::Value* value) {
    // Whole numbers pass too: 3 becomes 3.0.
    if (value == nullptr || !value->IsNumber()) {
        JsonRefusal::Refuse(value, "a number", "json value is not a double");
    }
    out = value->GetDouble();
}

void StringFromJson(std::string& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsString()) {
        JsonRefusal::Refuse(value, "a string", "json value is not a string");
    }
    out.assign(value->GetString());
}

void WholeStringFromJson(std::string& out, const rapidjson::Value* value) {
    if (value == nullptr || !value->IsString()) {
        JsonRefusal::Refuse(value, "a string", "json value is not a string");
    }
    out.assign(value->GetString(), value->GetStringLength());
}

std::string StringAtPointer(const rapidjson::Value& root, const char* pointer) {
    std::string text;
    StringFromJson(text, GetValueByPointer(root, pointer));
    return text;
}

// Expects '#' and eight characters, read as base 16: "#0000002A" gives 42. Text of another length
// or start throws the schema error; a failed conversion throws std::stoul's own exception.
uint32_t HashHexFromJson(const rapidjson::Value& root, const char* pointer) {
    const std::string text = StringAtPointer(root, pointer);
    if (text.size() != 9 || text[0] != '#') {
        ThrowSchemaInvalid();
    }
    // std::stoul keeps its own conversion rules (white space, sign, stop at the first non-digit); eight digits fit
    // in 32 bits whatever the width of unsigned long.
    return static_cast<uint32_t>(std::stoul(text.substr(1), nullptr, 16));
}

std::vector<uint8_t> Base64BytesFromJson(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* value = GetValueByPointer(root, pointer);
    if (value == nullptr || !value->IsString()) {
        JsonRefusal::Refuse(value, "a string", "json value is not a string");
    }
    // The text ends at its first zero character.
    const char* text = value->GetString();
    const void* zero = std::memchr(text, '\0', value->GetStringLength());
    const size_t length =
        zero == nullptr ? value->GetStringLength() : static_cast<size_t>(static_cast<const char*>(zero) - text);
    // The size is an upper bound for the decoded bytes; the real count is known only after
    // decoding.
    std::vector<uint8_t> bytes(modp_b64_decode_len(length));
    const size_t decoded = modp_b64_decode(reinterpret_cast<char*>(bytes.data()), text, length);
    // The decoder reports unpadded or invalid text as (size_t)-1.
    if (decoded == static_cast<size_t>(-1) || decoded > bytes.size()) {
        ThrowSchemaInvalid();
    }
    // Cuts off the unused rest: "TWE=" leaves 2 bytes.
    bytes.resize(decoded);
    return bytes;
}

// An empty object gives 0 for both numbers, while {"value":"3"} throws because the member is there
// with the wrong type.
ToleranceValue ToleranceValueFromJson(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        ThrowSchemaInvalid();
    }
    ToleranceValue result;
    result.mValue = NumberMemberOrZero(value, "value");
    result.mPlusOrMinus = NumberMemberOrZero(value, "plusOrMinus");
    return result;
}

void ToleranceValueFromJson(ToleranceValue& out, const rapidjson::Value& value) {
    // `out` keeps its old value when the conversion throws.
    out = ToleranceValueFromJson(value);
}

ToleranceValue ToleranceValueFromJson(const rapidjson::Value& root, const char* pointer) {
    const rapidjson::Value* value = GetValueByPointer(root, pointer);
    if (value == nullptr) {
        ThrowSchemaInvalid();
    }
    return ToleranceValueFromJson(*value);
}

rapidjson::Value ToleranceValueToJson(const ToleranceValue& value, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    // SetDouble keeps whole numbers in floating-point form, so 1 is written as 1.0.
    object.AddMember("value", rapidjson::Value().SetDouble(value.mValue), allocator);
    // The member names are literals, which rapidjson refers to without copying.
    object.AddMember("plusOrMinus", rapidjson::Value().SetDouble(value.mPlusOrMinus), allocator);
    return object;
}

void ToleranceValueToJson(rapidjson::Document& document, const char* pointer, const ToleranceValue& value) {
    SetAtPointer(document, pointer, ToleranceValueToJson(value, document.GetAllocator()));
}

void JsonSetStringByPointer(rapidjson::Document& document, const char* pointer, const std::string& text) {
    // Copies up to the first zero character, as StringFromJson reads it.
    SetAtPointer(document, pointer, rapidjson::Value(text.c_str(), document.GetAllocator()));
}

void JsonSetValueByPointer(rapidjson::Document& document, const char* pointer, const rapidjson::Value& value) {
    // The deep copy is complete before the path is created, so the caller's value stays as it was
    // and may even be part of `document`.
    SetAtPointer(document, pointer, rapidjson::Value(value, document.GetAllocator()));
}

void HashHexToJson(rapidjson::Document& document, const char* pointer, uint32_t number) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[9];
    text[0] = '#';
    // Fills from the last digit to the first, four bits each, so leading zeros appear by
    // themselves: 42 gives A, then 2, then six zeros, "#0000002A".
    for (int i = 8; i >= 1; --i) {
        text[i] = kDigits[number & 0xFu];
        number >>= 4;
    }
    // The text has no terminating zero, so its length is passed.
    SetAtPointer(document, pointer, rapidjson::Value(text, 9, document.GetAllocator()));
}

void Base64BytesToJson(rapidjson::Document& document, const char* pointer, std::span<const uint8_t> bytes) {
    const size_t limit = std::numeric_limits<rapidjson::SizeType>::max();
    // Three bytes become four characters. With 32-bit sizes the bound is 1073741823 * 3 =
    // 3221225469 bytes, whose text has 4294967292 characters; one more group would not fit.
    if (bytes.size() > limit / 4 * 3) {
        throw std::length_error("base64 text too long for a json string");
    }
    // Must live until SetAtPointer's argument has copied the text into the document.
    std::unique_ptr<char[]> large;
    char* text = EncodingBuffer(modp_b64_encode_len(bytes.size()), large);
    const size_t length = modp_b64_encode(text, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    TERVAN_ASSERT(length != static_cast<size_t>(-1) && length <= modp_b64_encode_strlen(bytes.size()));
    SetAtPointer(document, pointer,
                 rapidjson::Value(text, static_cast<rapidjson::SizeType>(length), document.GetAllocator()));
}

rapidjson::Value MergeValues(const rapidjson::Value& first, const rapidjson::Value& second, JsonAllocator& allocator) {
    if (!first.IsObject() || !second.IsObject()) {
        throw std::runtime_error("MergeValues only supports objects");
    }
    rapidjson::Value merged(rapidjson::kObjectType);
    // Members are copied in order and duplicates are kept: {"a":1} and {"a":2} give two members
    // "a", of which a search by name finds the first.
    for (const rapidjson::Value* source : {&first, &second}) {
        for (const auto& member : source->GetObject()) {
            merged.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator),
                             allocator);
        }
    }
    return merged;
}

std::string JsonToString(const rapidjson::Value& value, bool pretty) {
    rapidjson::StringBuffer buffer;
    // Becomes false for a number such as NaN or infinity, which JSON cannot express.
    bool written = false;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        written = value.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        written = value.Accept(writer);
    }
    // The writers stop at a number without JSON text and leave a truncated document behind.
    if (!written) {
        throw std::runtime_error("json value cannot be written");
    }
    // The writers copy the bytes of strings as they are. Every text that leaves the process is valid UTF-8: a
    // reader (a WebSocket client) may refuse anything else and drop its connection.
    const std::string_view text(buffer.GetString(), buffer.GetSize());
    if (!Utilities::IsValidUtf8(text)) {
        throw std::runtime_error("json value is not valid UTF-8");
    }
    return std::string(text);
}

namespace {

// An output stream that only counts what the writer puts into it.
struct ByteCounter {
    using Ch = char;
    // The writer needs just Ch, Put and Flush from its stream, so the text is measured without
    // being stored.
    void Put(Ch) { ++mBytes; }
    void Flush() {}
    size_t mBytes = 0;
};

} // namespace

// Counts the quotes and escapes as well: a"b is written as "a\"b", 6 bytes, and an empty text
// takes 2.
size_t JsonStringBytes(std::string_view text) {
    ByteCounter counter;
    rapidjson::Writer<ByteCounter> writer(counter);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return counter.mBytes;
}

// Measures the compact form, without the white space of pretty output: {"a":1} is 7 bytes.
size_t JsonTextBytes(const rapidjson::Value& value) {
    ByteCounter counter;
    rapidjson::Writer<ByteCounter> writer(counter);
    value.Accept(writer);
    return counter.mBytes;
}

rapidjson::Value Int32VectorToJson(const std::vector<int32_t>& values, JsonAllocator& allocator) {
    rapidjson::Value array(rapidjson::kArrayType);
    // Reserving once avoids regrowth, which would leave abandoned blocks in the document's memory
    // pool.
    array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
    for (const int32_t value : values) {
        array.PushBack(value, allocator);
    }
    return array;
}

rapidjson::Value StringVectorToJson(const std::vector<std::string>& strings, JsonAllocator& allocator) {
    rapidjson::Value array(rapidjson::kArrayType);
    array.Reserve(static_cast<rapidjson::SizeType>(strings.size()), allocator);
    for (const std::string& text : strings) {
        // Copied by length into the allocator, so zero characters survive and `strings` may be
        // destroyed afterwards.
        array.PushBack(rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator),
                       allocator);
    }
    return array;
}

std::filesystem::path PathFromJson(const rapidjson::Value& value) {
    std::string text;
    // Reads the whole text, so a zero character stays in the path instead of silently shortening
    // it to another one.
    WholeStringFromJson(text, &value);
    return std::filesystem::path(text);
}

} // namespace Tervan
