#pragma once

#include <string>
#include <string_view>

// Texts that come from plug-ins or clients and leave the process.
namespace Tervan::Graph::PluginText {

// A copy of a plug-in's text as valid UTF-8: null gives the empty text, and every byte that does not begin a
// well-formed sequence (overlong forms, surrogates and code points beyond U+10FFFF included) becomes U+FFFD.
std::string ValidUtf8(const char* text);
std::string ValidUtf8(std::string_view text);

// A text for one diagnostic line: printable ASCII kept, every other byte as \xNN, cut to `limit` bytes of input with
// "..." appended when longer.
std::string ForLog(std::string_view text, size_t limit = 256);

} // namespace Tervan::Graph::PluginText
