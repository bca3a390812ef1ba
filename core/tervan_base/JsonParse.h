#pragma once

#include <rapidjson/document.h>

#include <string_view>

namespace Tervan {

// Deepest nesting of arrays and objects accepted from outside: the writers and deep copies recurse.
inline constexpr int kMaxJsonDepth = 64;

// Parses exactly one JSON value (white space may surround it) into `document` without recursion. Returns false for
// empty text, a syntax error, anything after the value, or nesting deeper than kMaxJsonDepth; the document is then
// null.
bool ParseJson(rapidjson::Document& document, std::string_view text);

} // namespace Tervan
