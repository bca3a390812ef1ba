#include "analyzer_node/detail/PluginText.h"

#include <cstdint>
#include <cstdio>

namespace Tervan::Graph::PluginText {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `position`, or 0.
size_t SequenceLength(std::string_view text, size_t position) {
    const auto byte = [&](size_t offset) { return static_cast<uint8_t>(text[position + offset]); };
    const uint8_t lead = byte(0);
    const size_t left = text.size() - position;
    const auto continuation = [&](size_t offset, uint8_t low = 0x80, uint8_t high = 0xBF) {
        return offset < left && byte(offset) >= low && byte(offset) <= high;
    };
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong forms (E0 needs A0..BF) and no surrogates (ED needs 80..9F).
        const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        const uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // No overlong forms (F0 needs 90..BF) and nothing beyond U+10FFFF (F4 needs 80..8F).
        const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::string ValidUtf8(const char* text) {
    return text == nullptr ? std::string() : ValidUtf8(std::string_view(text));
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        const size_t length = SequenceLength(text, position);
        if (length == 0) {
            valid.append(kReplacement);
            ++position;
        } else {
            valid.append(text.substr(position, length));
            position += length;
        }
    }
    return valid;
}

std::string ForLog(std::string_view text, size_t limit) {
    std::string escaped;
    const std::string_view shown = text.substr(0, limit);
    for (const char character : shown) {
        const auto byte = static_cast<uint8_t>(character);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            escaped.push_back(character);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            escaped.append(hex);
        }
    }
    if (shown.size() < text.size()) {
        escaped.append("...");
    }
    return escaped;
}

} // namespace Tervan::Graph::PluginText
