#include "tervan_base/Utilities.h"

#include <cstring>

// The UTF-8 checks, apart from the rest of the utilities: the analyzer SDK library compiles them in with the
// diagnostic text escaper, and nothing else of the foundation.
namespace Tervan::Utilities {

size_t Utf8SequenceLength(std::string_view text, size_t position) {
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(position);
    if (lead < 0x80) {
        return 1;
    }
    // The lead byte gives the length and the bits it carries; the range of the second byte rules out overlong
    // forms, surrogates and code points above U+10FFFF.
    size_t length = 0;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        secondMin = lead == 0xE0 ? 0xA0 : 0x80;
        secondMax = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        secondMin = lead == 0xF0 ? 0x90 : 0x80;
        secondMax = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - position < length || byte(position + 1) < secondMin || byte(position + 1) > secondMax) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if ((byte(position + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool IsValidUtf8(std::string_view text) {
    size_t position = 0;
    while (position < text.size()) {
        // Runs of ASCII, which most text is, eight bytes at a time.
        while (text.size() - position >= sizeof(uint64_t)) {
            uint64_t word = 0;
            std::memcpy(&word, text.data() + position, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            position += sizeof word;
        }
        if (position == text.size()) {
            break;
        }
        const size_t length = Utf8SequenceLength(text, position);
        if (length == 0) {
            return false;
        }
        position += length;
    }
    return true;
}

} // namespace Tervan::Utilities
