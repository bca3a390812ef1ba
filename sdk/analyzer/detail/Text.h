#pragma once

#include <string>

namespace AnalyzerDetail {

// Text handed in by a plug-in or the host; a null pointer counts as the empty text.
inline std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace AnalyzerDetail
