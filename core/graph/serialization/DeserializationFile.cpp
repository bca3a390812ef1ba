#include "graph/serialization/DeserializationFile.h"

#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervan::Graph {

namespace {

// Reads `count` bytes at `offset`; false on an error or when the file ends first.
bool ReadFully(int file, void* destination, uint64_t count, uint64_t offset) {
    auto* next = static_cast<char*>(destination);
    while (count > 0) {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            return false;
        }
        const ssize_t got = ::pread(file, next, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        next += got;
        count -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

} // namespace

DeserializationFile::DeserializationFile(const std::string& path) : DeserializationFile(path, 0, std::nullopt) {}

DeserializationFile::DeserializationFile(const std::string& path, uint64_t startPosition)
    : DeserializationFile(path, startPosition, std::nullopt) {}

DeserializationFile::DeserializationFile(const std::string& path, uint64_t startPosition, uint64_t endPosition)
    : DeserializationFile(path, startPosition, std::optional<uint64_t>(endPosition)) {}

DeserializationFile::DeserializationFile(const std::string& path,
                                         uint64_t startPosition,
                                         std::optional<uint64_t> endPosition)
    : DeserializationStream(nullptr, nullptr), mPosition(startPosition), mEndPosition(endPosition) {
    // Paths come from clients: anything but a regular file is treated like a file that could not be opened, and is
    // not opened at all when that can be seen beforehand; opening never blocks (a FIFO without a writer).
    // A path holding a zero character, which would end it early, names no file that can be opened.
    struct stat status {};
    int file = -1;
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        do {
            file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (file < 0 && errno == EINTR);
    }
    // Checked again on what was opened, in case the path changed in between.
    if (file >= 0 && (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(file);
        file = -1;
    }
    mFile = file;
    mReadChunk = [this](const DeserializationStream&) { return ReadNextChunk(); };
    mClose = [this](const DeserializationStream&) { CloseFile(); };
    mSourceRemaining = [this](const DeserializationStream&) { return GetBytesLeft(); };
}

DeserializationFile::~DeserializationFile() {
    Close();
    // The functions refer to this object; the base class must not call them after it is gone.
    mReadChunk = nullptr;
    mSourceRemaining = nullptr;
    CloseFile();
}

void DeserializationFile::OnFileError() {
    OnDataError();
}

std::vector<int8_t> DeserializationFile::ReadNextChunk() {
    // Every length is checked against what is left before anything is allocated, so a damaged length cannot force
    // a large allocation or a read past the end position.
    const uint64_t left = GetBytesLeft();
    if (mFile < 0 || left < 4) {
        OnFileError();
    }
    uint8_t header[4];
    if (!ReadFully(mFile, header, sizeof header, mPosition)) {
        OnFileError();
    }
    const uint32_t length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                            (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (length > left - 4) {
        OnFileError();
    }
    // Refilling the used-up chunk's storage spares an allocation and the zero fill of a new one.
    auto chunk = TakeUsedChunk();
    chunk.resize(length);
    if (!ReadFully(mFile, chunk.data(), length, mPosition + 4)) {
        OnFileError();
    }
    mPosition += 4 + static_cast<uint64_t>(length);
    return chunk;
}

uint64_t DeserializationFile::GetBytesLeft() const {
    struct stat status {};
    if (mFile < 0 || ::fstat(mFile, &status) != 0) {
        return 0;
    }
    uint64_t limit = static_cast<uint64_t>(status.st_size);
    if (mEndPosition && *mEndPosition < limit) {
        limit = *mEndPosition;
    }
    return limit > mPosition ? limit - mPosition : 0;
}

void DeserializationFile::CloseFile() {
    if (mFile >= 0) {
        ::close(std::exchange(mFile, -1));
    }
}

} // namespace Tervan::Graph
