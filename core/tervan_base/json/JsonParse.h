#pragma once

#include <rapidjson/document.h>

#include <string_view>

namespace Tervan {

// Deepest nesting of arrays and objects accepted from outside: the writers and deep copies recurse.
inline constexpr int kMaxJsonDepth = 64;

// Why a text was not parsed.
enum class JsonParseError {
    None,
    NotJson,    // empty text, a syntax error, or anything after the value
    TooDeep,    // nesting deeper than kMaxJsonDepth
    InvalidUtf8 // a string or name that is not valid UTF-8, as bytes or through escapes (a lone surrogate)
};

// Parses exactly one JSON value (white space may surround it) into `document` without recursion, and says why it
// could not. Every string and member name is valid UTF-8 once its escapes are read: a "\u" escape of a lone
// surrogate is refused like a malformed byte. When the text is refused the document is null.
JsonParseError ParseJsonWithError(rapidjson::Document& document, std::string_view text);

// ParseJsonWithError, telling only whether the text was parsed.
bool ParseJson(rapidjson::Document& document, std::string_view text);

} // namespace Tervan
