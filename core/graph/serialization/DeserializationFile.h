#pragma once

#include "graph/serialization/DeserializationStream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph {

// A deserialization stream bound to a file of chunks, each its length (unsigned 32-bit, little-endian) followed by
// its bytes, read from a start position and optionally up to an end position. A file that cannot be opened, or is
// not a regular file, fails at the first read; so does a chunk that reaches past the end of the file or the end
// position, and a short read: each with std::runtime_error "DeserializationFile::OnFileError: ", the cause (the
// system's message, or which check failed at which byte) nested in it (FileErrorCause.h). A path holding a zero
// character is a file that cannot be opened.
class DeserializationFile : public DeserializationStream {
public:
    explicit DeserializationFile(const std::string& path);
    DeserializationFile(const std::string& path, uint64_t startPosition);
    // No chunk that ends after `endPosition` is read.
    DeserializationFile(const std::string& path, uint64_t startPosition, uint64_t endPosition);
    ~DeserializationFile();
    DeserializationFile(const DeserializationFile&) = delete;
    DeserializationFile& operator=(const DeserializationFile&) = delete;

    [[noreturn]] static void OnFileError(const std::string& cause);

private:
    DeserializationFile(const std::string& path, uint64_t startPosition, std::optional<uint64_t> endPosition);

    std::vector<int8_t> ReadNextChunk();
    // The bytes from the read position to the end of the file or the end position, whichever comes first.
    uint64_t GetBytesLeft() const;
    void CloseFile();
    // "the file ends at byte N", or "the read interval ends at byte N" where the end position comes first.
    std::string EndText() const;

    int mFile = -1;
    // Why the file could not be opened; the first read reports it.
    std::string mOpenFailure;
    uint64_t mPosition;
    std::optional<uint64_t> mEndPosition;
};

} // namespace Tervan::Graph
