#pragma once

#include "graph/serialization/SerializationStream.h"

#include <string>

namespace Tervan::Graph {

// A serialization stream bound to a file: every chunk is stored as its length (unsigned 32-bit, little-endian)
// followed by its bytes. Failures to open, write or close the file throw std::runtime_error
// "SerializationFile::OnFileError: ", so a store never leaves a short file behind unknowingly; once a chunk has
// failed, closing reports the failure again.
class SerializationFile : public SerializationStream {
public:
    // Opens `path` for writing: appends to an existing file when `append` is set, empties it otherwise, and creates
    // a missing one. Anything but a regular file is refused before it is changed; the open never blocks.
    SerializationFile(const std::string& path, bool append);
    // Writes the last chunk and closes the file; a failure is logged, not thrown. Call Close to learn of it.
    ~SerializationFile();
    SerializationFile(const SerializationFile&) = delete;
    SerializationFile& operator=(const SerializationFile&) = delete;

private:
    [[noreturn]] static void OnFileError();

    void WriteChunk(std::span<const int8_t> first, std::span<const int8_t> second);
    void CloseFile();

    std::string mPath;
    int mFile = -1;
    // Set when a chunk could not be written completely.
    bool mFailed = false;
};

} // namespace Tervan::Graph
