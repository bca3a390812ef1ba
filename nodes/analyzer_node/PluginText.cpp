/*
 * Turns arbitrary bytes into valid UTF-8: each well-formed sequence is copied as it stands, and
 * each byte that begins none becomes U+FFFD.
 */
#include "analyzer_node/detail/PluginText.h"

#include "tervan_base/Utilities.h"

namespace Tervan::Graph::PluginText {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace

std::string ValidUtf8(const char* text) {
    return text == nullptr ? std::string() : ValidUtf8(std::string_view(text));
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
        const size_t length = Utilities::Utf8SequenceLength(text, position);
        if (length == 0) {
            valid.append(kReplacement);
            // One byte only, so that a good sequence right after a bad byte is still found.
            ++position;
        } else {
            valid.append(text.substr(position, length));
            position += length;
        }
    }
    return valid;
}

} // namespace Tervan::Graph::PluginText
