#pragma once

#include <cstdio>

namespace AnalyzerDetail {

// Opens a file named in UTF-8 for writing, truncating it; null when it cannot be opened. Other processes may read and
// write the file meanwhile.
std::FILE* OpenFileForWriting(const char* utf8Name, bool isBinary);

} // namespace AnalyzerDetail
