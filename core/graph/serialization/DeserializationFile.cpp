#include "graph/serialization/DeserializationFile.h"

#include "graph/serialization/FileErrorCause.h"

#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervan::Graph {

namespace {

// Reads `count` bytes at `offset`; empty when it did, else why not (the file ended first, or the system's message).
std::string ReadFully(int file, void* destination, uint64_t count, uint64_t offset) {
    auto* next = static_cast<char*>(destination);
    while (count > 0) {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            return "byte " + std::to_string(offset) + " lies past the largest offset a file can have";
        }
        const ssize_t got = ::pread(file, next, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return SystemCauseText("read", errno);
        }
        if (got == 0) {
            return "the file ended at byte " + std::to_string(offset) + " while it was read";
        }
        next += got;
        count -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return {};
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
    if (path.empty()) {
        mOpenFailure = "no path given";
    } else if (path.find('\0') != std::string::npos) {
        mOpenFailure = "the path holds a zero character";
    } else if (::stat(path.c_str(), &status) != 0) {
        mOpenFailure = SystemCauseText("open", errno);
    } else if (!S_ISREG(status.st_mode)) {
        mOpenFailure = NotARegularFileCause(status.st_mode);
    } else {
        do {
            file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (file < 0 && errno == EINTR);
        if (file < 0) {
            mOpenFailure = SystemCauseText("open", errno);
        }
    }
    // Checked again on what was opened, in case the path changed in between.
    if (file >= 0 && (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode))) {
        mOpenFailure = "not a regular file";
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

void DeserializationFile::OnFileError(const std::string& cause) {
    OnDataError(cause);
}

std::vector<int8_t> DeserializationFile::ReadNextChunk() {
    if (mFile < 0) {
        OnFileError(mOpenFailure.empty() ? "the file is closed" : mOpenFailure);
    }
    // Every length is checked against what is left before anything is allocated, so a damaged length cannot force
    // a large allocation or a read past the end position.
    const uint64_t left = GetBytesLeft();
    if (left == 0) {
        OnFileError("no block at byte " + std::to_string(mPosition) + ": " + EndText());
    }
    if (left < 4) {
        OnFileError("the block length at byte " + std::to_string(mPosition) + " is cut short: " + EndText());
    }
    uint8_t header[4];
    if (const auto failure = ReadFully(mFile, header, sizeof header, mPosition); !failure.empty()) {
        OnFileError(failure);
    }
    const uint32_t length = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                            (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (length > left - 4) {
        OnFileError("the block at byte " + std::to_string(mPosition) + " gives a length of " + std::to_string(length) +
                    " bytes: " + EndText());
    }
    // Refilling the used-up chunk's storage spares an allocation and the zero fill of a new one.
    auto chunk = TakeUsedChunk();
    chunk.resize(length);
    if (const auto failure = ReadFully(mFile, chunk.data(), length, mPosition + 4); !failure.empty()) {
        OnFileError(failure);
    }
    mNextChunkOffset = mPosition + 4;
    mPosition += 4 + static_cast<uint64_t>(length);
    return chunk;
}

std::string DeserializationFile::EndText() const {
    struct stat status {};
    const uint64_t size = mFile >= 0 && ::fstat(mFile, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    if (mEndPosition && *mEndPosition < size) {
        return "the read interval ends at byte " + std::to_string(*mEndPosition);
    }
    return "the file ends at byte " + std::to_string(size);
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
