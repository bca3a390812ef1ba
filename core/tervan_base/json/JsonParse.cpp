#include "tervan_base/json/JsonParse.h"

#include "tervan_base/Utilities.h"

#include <rapidjson/reader.h>

namespace Tervan {
namespace {

// Forwards every parse event to the document and stops the parse when the nesting gets too deep or a string, its
// escapes read, is not valid UTF-8: the parser itself lets an escaped lone low surrogate ("\udc00") through.
class CheckedDocumentHandler {
public:
    explicit CheckedDocumentHandler(rapidjson::Document& document) : mDocument(document) {}

    bool Null() { return mDocument.Null(); }
    bool Bool(bool value) { return mDocument.Bool(value); }
    bool Int(int value) { return mDocument.Int(value); }
    bool Uint(unsigned value) { return mDocument.Uint(value); }
    bool Int64(int64_t value) { return mDocument.Int64(value); }
    bool Uint64(uint64_t value) { return mDocument.Uint64(value); }
    bool Double(double value) { return mDocument.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return mDocument.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return IsText(text, length) && mDocument.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return IsText(text, length) && mDocument.Key(text, length, copy);
    }
    bool StartObject() { return Enter() && mDocument.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --mDepth;
        return mDocument.EndObject(members);
    }
    bool StartArray() { return Enter() && mDocument.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --mDepth;
        return mDocument.EndArray(elements);
    }

    JsonParseError Refusal() const { return mError; }

private:
    bool Enter() {
        if (++mDepth <= kMaxJsonDepth) {
            return true;
        }
        mError = JsonParseError::TooDeep;
        return false;
    }
    bool IsText(const char* text, rapidjson::SizeType length) {
        if (Utilities::IsValidUtf8(std::string_view(text, length))) {
            return true;
        }
        mError = JsonParseError::InvalidUtf8;
        return false;
    }

    rapidjson::Document& mDocument;
    int mDepth = 0;
    JsonParseError mError = JsonParseError::NotJson; // why the handler stopped the parse
};

} // namespace

JsonParseError ParseJsonWithError(rapidjson::Document& document, std::string_view text) {
    JsonParseError error = JsonParseError::None;
    auto generate = [&](rapidjson::Document& target) {
        CheckedDocumentHandler handler(target);
        rapidjson::MemoryStream bytes(text.data(), text.size());
        rapidjson::Reader reader;
        const rapidjson::ParseResult result =
            reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(bytes, handler);
        if (result.Code() == rapidjson::kParseErrorTermination) {
            error = handler.Refusal();
        } else if (result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
            // A high surrogate escape without its low one.
            error = JsonParseError::InvalidUtf8;
        } else if (result.IsError()) {
            error = JsonParseError::NotJson;
        }
        return error == JsonParseError::None;
    };
    document.SetNull();
    document.Populate(generate);
    if (error != JsonParseError::None) {
        document.SetNull();
    }
    return error;
}

bool ParseJson(rapidjson::Document& document, std::string_view text) {
    return ParseJsonWithError(document, text) == JsonParseError::None;
}

} // namespace Tervan
