#pragma once

#include "graph/serialization/SerializationStream.h"

#include <cstdint>
#include <span>
#include <string>

namespace Tervan::Graph {

// A serialization stream bound to a file: every chunk is stored as its length (unsigned 32-bit, little-endian)
// followed by its bytes. Failures to open, write, sync or close the file throw std::runtime_error
// "SerializationFile::OnFileError: " with the cause nested (FileErrorCause.h), so a store never leaves a short file
// behind unknowingly; once a chunk has failed, closing reports the failure again.
//
// A failed file leaves the destination exactly as it was. Without `append` the chunks go to a new temporary file
// beside the destination, which replaces it only once everything is written and synced; with `append` they go after
// the destination's content, which is cut back to its old length when the file fails. Close reports success only once
// the data is on disk. A symbolic link is followed: the file it names is written, not the link.
class SerializationFile : public SerializationStream {
public:
    // Opens `path` for writing: appends to an existing file when `append` is set, replaces it otherwise, and creates
    // a missing one (mode 0666 less the umask, as a plain open does; a replaced file keeps its permissions). Anything
    // but a regular file is refused before it is changed, and so is a path holding a zero character; the open never
    // blocks.
    SerializationFile(const std::string& path, bool append);
    // Closes as Close does (a failure is logged, not thrown; call Close to learn of it). Destroyed by an exception
    // instead, while the writer is failing, it drops what was written and leaves the destination as it was.
    ~SerializationFile();
    SerializationFile(const SerializationFile&) = delete;
    SerializationFile& operator=(const SerializationFile&) = delete;

private:
    // Throws std::runtime_error "SerializationFile::OnFileError: " with the cause nested (FileErrorCause.h).
    [[noreturn]] static void OnFileError(const std::string& cause);
    // The same, the cause being the system's message for errno after "<operation>: ".
    [[noreturn]] static void OnSystemError(const char* operation);

    void OpenForAppend();
    void OpenReplacement();
    void WriteChunk(std::span<const int8_t> first, std::span<const int8_t> second);
    // Syncs, closes and (without append) puts the file in place; a failed file is abandoned and reported.
    void CloseFile();
    // Closes the descriptor and restores the destination: removes the temporary file, or cuts the appended part off
    // (and removes a destination the append created). Never throws.
    void Abandon() noexcept;

    std::string mPath;
    // The file written: the destination itself (append) or the temporary file beside it.
    std::string mTarget;
    // The destination with its symbolic links followed.
    std::string mDestination;
    int mFile = -1;
    bool mAppend = false;
    // Append: the destination's length before this file wrote to it, and whether this file created it.
    uint64_t mOriginalLength = 0;
    bool mCreated = false;
    // Set when a chunk could not be written completely, or the sync failed; mFailure says why.
    bool mFailed = false;
    std::string mFailure;
    // Exceptions in flight when the file was made: more at destruction means the writer is failing.
    int mUncaughtExceptions = 0;
};

} // namespace Tervan::Graph
