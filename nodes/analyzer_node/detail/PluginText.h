#pragma once

#include <string>
#include <string_view>

// Texts that come from plug-ins and leave the process in a client's state. (A diagnostic line quotes them through
// DiagnosticText::FromClient.)
namespace Tervan::Graph::PluginText {

// A copy of a plug-in's text as valid UTF-8: null gives the empty text, and every byte that does not begin a
// well-formed sequence (overlong forms, surrogates and code points beyond U+10FFFF included) becomes U+FFFD.
std::string ValidUtf8(const char* text);
std::string ValidUtf8(std::string_view text);

} // namespace Tervan::Graph::PluginText
