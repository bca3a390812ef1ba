#include <share.h>
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "analyzer/detail/OpenFile.h"
#include "tervan_base/Utilities.h"

namespace AnalyzerDetail {

namespace {

// Longest file name, in UTF-16 code units, that the file helpers open; a longer one is refused, not cut.
constexpr size_t kMaxWideNameLength = 255;

} // namespace

std::FILE* OpenFileForWriting(const char* utf8Name, bool isBinary) {
    std::wstring wideName;
    try {
        wideName = Tervan::Utilities::Utf8ToWide(utf8Name);
    } catch (const std::range_error&) {
        return nullptr; // not UTF-8
    }
    if (wideName.size() > kMaxWideNameLength) {
        return nullptr;
    }
    return _wfsopen(wideName.c_str(), isBinary ? L"wb" : L"w", _SH_DENYNO);
}

} // namespace AnalyzerDetail
