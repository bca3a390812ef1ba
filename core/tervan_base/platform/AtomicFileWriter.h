#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace Tervan {

namespace Detail {
class AtomicFileWriterInternals;
} // namespace Detail

// Writes a file that appears at its destination only when it is complete. The bytes go to a new temporary file in the
// destination's directory; Commit flushes, syncs and closes it and renames it over the destination. A writer that is
// discarded, or destroyed before Commit succeeded, removes its temporary file, so a failed write never changes what
// was at the destination.
//
// The destination must be absent or a regular file. A symbolic link is followed first (link by link, so a dangling
// link names the file to create): the link stays and its target is replaced. The temporary file is created
// exclusively with mode 0666 less the process umask, as a plain stream would create the file.
//
// Failures throw std::system_error carrying the errno of the failed call, or EINVAL for a destination that is
// neither absent nor a regular file (a directory, a FIFO, a device, a socket, an empty name) or whose path holds a
// zero character, and ELOOP for links that do not end. Not thread-safe; one owner writes.
class AtomicFileWriter {
public:
    // Checks the destination and creates the temporary file; nothing at the destination is opened or changed.
    explicit AtomicFileWriter(const std::filesystem::path& destination);
    // Discards the temporary file unless Commit succeeded.
    ~AtomicFileWriter();

    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Appends bytes through a buffer of kBufferBytes; larger blocks go to the file directly. A failed write (a full
    // disk, a file-size limit, an I/O error) throws, and the writer is then only good for discarding.
    void Write(const void* data, size_t size);
    // Writes what is buffered, syncs, closes and renames the temporary file over the destination. After a failure
    // the temporary file is gone and the destination unchanged. Once committed, further writes and commits throw
    // std::logic_error "AtomicFileWriter is closed".
    void Commit();
    // Closes and removes the temporary file, ignoring every failure; nothing after a successful Commit.
    void Discard() noexcept;

    // The file the writer replaces: the destination with its symbolic links followed.
    const std::filesystem::path& GetTarget() const;
    const std::filesystem::path& GetTemporaryPath() const;
    // The bytes the buffer holds for its whole life.
    static constexpr size_t kBufferBytes = size_t{1} << 20;

private:
    std::unique_ptr<Detail::AtomicFileWriterInternals> mInternals;
};

} // namespace Tervan
