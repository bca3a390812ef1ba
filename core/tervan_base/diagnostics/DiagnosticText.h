#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text made safe for one diagnostic line: a line must stay one line, whatever it quotes, and must be valid UTF-8.
namespace Tervan::DiagnosticText {

// Client-given text longer than this is cut on a diagnostic line.
inline constexpr size_t kClientTextLimit = 256;

// The text with every control character (but the tab) escaped: "\n", "\r", or "\xNN" for the other C0 characters and
// DEL, "\u00NN" for the C1 characters; every byte that is not part of well-formed UTF-8 becomes "\xNN". Text that
// needs none of this comes back unchanged.
std::string Escaped(std::string_view text);

// Text a client gave (a message type, a node or port name, an error that quotes them), as Escaped and with the
// backslash and the double quote escaped too (as \\ and \"), so that nothing in it can pass for an escape or end a
// quotation of it early. Text longer than kClientTextLimit bytes is cut at a character boundary and followed by
// "... (N bytes)", N being its full length.
std::string FromClient(std::string_view text);

} // namespace Tervan::DiagnosticText
