#include "graph/serialization/SerializationFile.h"

#include "tervan_base/Assert.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Tervan::Graph {

SerializationFile::SerializationFile(const std::string& path, bool append)
    : SerializationStream(nullptr, nullptr), mPath(path) {
    // Paths come from clients: a FIFO or a device must neither block this thread nor be opened at all when that can
    // be seen beforehand; the check after opening covers a path that changed in between.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        OnFileError();
    }
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    int file = -1;
    do {
        file = ::open(path.c_str(), flags, 0666);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        OnFileError();
    }
    // Emptied only once it is known to be a regular file; then back to blocking writes.
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || (!append && ::ftruncate(file, 0) != 0) ||
        ::fcntl(file, F_SETFL, append ? O_APPEND : 0) != 0) {
        ::close(file);
        OnFileError();
    }
    mFile = file;
    mWriteChunk = [this](const SerializationStream&, std::vector<int8_t> chunk) { WriteChunk(chunk, {}); };
    mWriteChunkParts = [this](const SerializationStream&, std::span<const int8_t> first,
                              std::span<const int8_t> second) { WriteChunk(first, second); };
    mClose = [this](const SerializationStream&) { CloseFile(); };
}

SerializationFile::~SerializationFile() {
    try {
        Close();
    } catch (const std::exception& error) {
        TERVAN_LOG("Serialization file " + mPath + " is incomplete: " + error.what());
    }
    // The functions refer to this object; the base class must not call them after it is gone.
    mWriteChunk = nullptr;
    mWriteChunkParts = nullptr;
    mClose = nullptr;
    if (mFile >= 0) {
        ::close(mFile);
    }
}

void SerializationFile::OnFileError() {
    throw std::runtime_error("SerializationFile::OnFileError: ");
}

void SerializationFile::WriteChunk(std::span<const int8_t> first, std::span<const int8_t> second) {
    if (mFile < 0) {
        OnFileError();
    }
    // Chunks are at most one buffer, kChunkBytes.
    const auto length = static_cast<uint32_t>(first.size() + second.size());
    const uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    iovec parts[3] = {{const_cast<uint8_t*>(header), sizeof header},
                      {const_cast<int8_t*>(first.data()), first.size()},
                      {const_cast<int8_t*>(second.data()), second.size()}};
    iovec* next = parts;
    int left = 3;
    while (left > 0) {
        const ssize_t written = ::writev(mFile, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            mFailed = true;
            OnFileError();
        }
        auto done = static_cast<size_t>(written);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void SerializationFile::CloseFile() {
    if (mFile < 0) {
        return;
    }
    // The descriptor is released even when close reports an error, so it is never closed twice.
    const int result = ::close(std::exchange(mFile, -1));
    // A chunk that failed earlier left the file incomplete; closing reports that too.
    if ((result != 0 && errno != EINTR) || mFailed) {
        OnFileError();
    }
}

} // namespace Tervan::Graph
