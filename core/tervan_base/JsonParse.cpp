/*
 * Parses JSON text into a rapidjson document with a limit on nesting. The reader sends its events
 * through a handler that counts open containers and passes them on to the document, which builds
 * the value from them.
 */
#include "tervan_base/JsonParse.h"

#include <rapidjson/reader.h>

namespace Tervan {
namespace {

// Forwards every parse event to the document and stops the parse when the nesting gets too deep.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(rapidjson::Document& document) : mDocument(document) {}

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
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return mDocument.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return mDocument.Key(text, length, copy); }
    bool StartObject() { return Enter() && mDocument.StartObject(); }
    // Leaving a container lowers the count, so siblings do not add up: [[],[]] reaches depth 2,
    // not 3.
    bool EndObject(rapidjson::SizeType members) {
        --mDepth;
        return mDocument.EndObject(members);
    }
    bool StartArray() { return Enter() && mDocument.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --mDepth;
        return mDocument.EndArray(elements);
    }

private:
    // Objects and arrays share one count; returning false makes the reader stop with an error.
    bool Enter() { return ++mDepth <= kMaxJsonDepth; }

    rapidjson::Document& mDocument;
    int mDepth = 0;
};

} // namespace

bool ParseJson(rapidjson::Document& document, std::string_view text) {
    bool parsed = false;
    auto generate = [&](rapidjson::Document& target) {
        DepthLimitedHandler handler(target);
        rapidjson::MemoryStream bytes(text.data(), text.size());
        rapidjson::Reader reader;
        // The iterative flag keeps nested input from recursing on the call stack.
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(bytes, handler).IsError();
        return parsed;
    };
    // Populate() assigns the value only when the generator returns true, so after a failed parse
    // the document stays null instead of keeping its earlier content.
    document.SetNull();
    document.Populate(generate);
    return parsed;
}

} // namespace Tervan
