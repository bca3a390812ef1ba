#include "tervan_base/diagnostics/DiagnosticText.h"

#include "tervan_base/Utilities.h"

#include <cstdint>

namespace Tervan::DiagnosticText {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexEscape(std::string& out, const char* prefix, unsigned value) {
    out += prefix;
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
}

// Whether the byte at `position` must be written differently, and so whether the text needs a copy at all.
bool NeedsEscape(std::string_view text, size_t position, bool fromClient) {
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte >= 0x20 && byte < 0x7F) {
        return fromClient && (byte == '\\' || byte == '"');
    }
    return byte != '\t';
}

// Client text also gets its backslashes and double quotes escaped: nothing in it passes for an escape, and a quote in
// it cannot end the line's quotation of it early.
std::string Escape(std::string_view text, bool fromClient) {
    size_t first = 0;
    while (first < text.size() && !NeedsEscape(text, first, fromClient)) {
        ++first;
    }
    // Bytes from 0x80 up may still be well-formed UTF-8 that needs nothing: check them one sequence at a time.
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text.substr(0, first));
    size_t position = first;
    while (position < text.size()) {
        const auto byte = static_cast<unsigned char>(text[position]);
        if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\\' && fromClient) {
                out += "\\\\";
            } else if (byte == '"' && fromClient) {
                out += "\\\"";
            } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
                AppendHexEscape(out, "\\x", byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++position;
            continue;
        }
        const size_t length = Utilities::Utf8SequenceLength(text, position);
        if (length == 0) {
            AppendHexEscape(out, "\\x", byte);
            ++position;
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[position + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls.
            AppendHexEscape(out, "\\u00", static_cast<unsigned char>(text[position + 1]));
            position += 2;
        } else {
            out.append(text.substr(position, length));
            position += length;
        }
    }
    return out;
}

} // namespace

std::string Escaped(std::string_view text) {
    return Escape(text, false);
}

std::string FromClient(std::string_view text) {
    if (text.size() <= kClientTextLimit) {
        return Escape(text, true);
    }
    // Cut before a sequence that would not fit whole; a cut inside malformed bytes only escapes them.
    size_t cut = kClientTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && kClientTextLimit - cut < 3) {
        --cut;
    }
    return Escape(text.substr(0, cut), true) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace Tervan::DiagnosticText
