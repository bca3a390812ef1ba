/*
 * Opens a file for writing, handing the name to fopen unconverted.
 */
#include "analyzer/detail/OpenFile.h"

namespace AnalyzerDetail {

std::FILE* OpenFileForWriting(const char* utf8Name, bool isBinary) {
    return std::fopen(utf8Name, isBinary ? "wb" : "w");
}

} // namespace AnalyzerDetail
