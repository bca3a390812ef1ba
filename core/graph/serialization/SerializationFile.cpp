#include "graph/serialization/SerializationFile.h"

#include "graph/serialization/FileErrorCause.h"
#include "tervan_base/diagnostics/Assert.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Tervan::Graph {

namespace {

// As many links as the kernel follows before it reports a loop.
constexpr int kMaximumLinks = 40;
// Leaves room in a file name for the temporary file's prefix and suffix.
constexpr size_t kMaximumNameInTemporary = 200;
constexpr int kTemporaryAttempts = 100;

// The part of a path up to and including its last slash; empty for a bare name.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path with the symbolic links that name the file itself followed, so that writing replaces or extends the file a
// link names rather than the link. Empty when a link cannot be read or the links loop.
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaximumLinks; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::vector<char> target(4096);
        ssize_t length = 0;
        for (;;) {
            length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0) {
                return {};
            }
            if (static_cast<size_t>(length) < target.size()) {
                break;
            }
            target.resize(target.size() * 2);
        }
        std::string next(target.data(), static_cast<size_t>(length));
        path = next.starts_with('/') ? next : DirectoryOf(path) + next;
    }
    return {};
}

std::string RandomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// Makes a rename into the directory durable where the file system can; a failure changes nothing about the data.
void SyncDirectory(const std::string& directory) {
    const int handle = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        ::fsync(handle);
        ::close(handle);
    }
}

} // namespace

SerializationFile::SerializationFile(const std::string& path, bool append)
    : SerializationStream(nullptr, nullptr),
      mPath(path),
      mAppend(append),
      mUncaughtExceptions(std::uncaught_exceptions()) {
    // Paths come from clients: a FIFO or a device must neither block this thread nor be written at all, and a path
    // holding a zero character, which would end it early, names no file that can be written.
    if (path.empty()) {
        OnFileError("no path given");
    }
    if (path.find('\0') != std::string::npos) {
        OnFileError("the path holds a zero character");
    }
    mDestination = FollowLinks(path);
    if (mDestination.empty()) {
        OnFileError("its symbolic links cannot be followed");
    }
    if (append) {
        OpenForAppend();
    } else {
        OpenReplacement();
    }
    mWriteChunk = [this](const SerializationStream&, std::vector<int8_t> chunk) { WriteChunk(chunk, {}); };
    mWriteChunkParts = [this](const SerializationStream&, std::span<const int8_t> first,
                              std::span<const int8_t> second) { WriteChunk(first, second); };
    mClose = [this](const SerializationStream&) { CloseFile(); };
}

SerializationFile::~SerializationFile() {
    if (std::uncaught_exceptions() > mUncaughtExceptions) {
        // The writer failed part way: what it wrote must not replace or extend the destination.
        Abandon();
    } else {
        try {
            Close();
        } catch (const std::exception& error) {
            TERVAN_LOG("Serialization file " + mPath + " is incomplete: " + error.what());
        }
    }
    // The functions refer to this object; the base class must not call them after it is gone.
    mWriteChunk = nullptr;
    mWriteChunkParts = nullptr;
    mClose = nullptr;
    // A last chunk that failed to write kept Close from reaching the file.
    Abandon();
}

void SerializationFile::OnFileError(const std::string& cause) {
    ThrowWithCause("SerializationFile::OnFileError: ", cause);
}

void SerializationFile::OnSystemError(const char* operation) {
    OnFileError(SystemCauseText(operation, errno));
}

void SerializationFile::OpenForAppend() {
    struct stat status {};
    if (::stat(mDestination.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        OnFileError(NotARegularFileCause(status.st_mode));
    }
    mTarget = mDestination;
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int file = -1;
    for (;;) {
        file = ::open(mTarget.c_str(), flags);
        if (file < 0 && errno == ENOENT) {
            // Created here, so that a failure can take it away again.
            file = ::open(mTarget.c_str(), flags | O_CREAT | O_EXCL, 0666);
            mCreated = file >= 0;
            if (file < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (file < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (file < 0) {
        OnSystemError("open");
    }
    // Checked again on what was opened, in case the path changed in between; then back to blocking writes.
    std::string failure;
    if (::fstat(file, &status) != 0) {
        failure = SystemCauseText("stat", errno);
    } else if (!S_ISREG(status.st_mode)) {
        failure = NotARegularFileCause(status.st_mode);
    } else if (::fcntl(file, F_SETFL, O_APPEND) != 0) {
        failure = SystemCauseText("fcntl", errno);
    }
    if (!failure.empty()) {
        ::close(file);
        if (mCreated) {
            ::unlink(mTarget.c_str());
        }
        OnFileError(failure);
    }
    mOriginalLength = static_cast<uint64_t>(status.st_size);
    mFile = file;
}

void SerializationFile::OpenReplacement() {
    struct stat status {};
    bool exists = false;
    if (::stat(mDestination.c_str(), &status) == 0) {
        // A file that could not be opened for writing is not replaced either.
        if (!S_ISREG(status.st_mode)) {
            OnFileError(NotARegularFileCause(status.st_mode));
        }
        if (::access(mDestination.c_str(), W_OK) != 0) {
            OnSystemError("open");
        }
        exists = true;
    } else if (errno != ENOENT) {
        OnSystemError("open");
    }
    const std::string directory = DirectoryOf(mDestination);
    const std::string name = mDestination.substr(directory.size()).substr(0, kMaximumNameInTemporary);
    int file = -1;
    for (int attempt = 0; file < 0 && attempt < kTemporaryAttempts; ++attempt) {
        mTarget = directory + "." + name + "." + RandomSuffix() + ".tmp";
        // Created with 0666 less the umask, as the destination itself would be.
        file = ::open(mTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (file < 0 && errno != EEXIST && errno != EINTR) {
            break;
        }
    }
    if (file < 0) {
        // The file is made beside the destination, so this names what keeps the destination from being written.
        OnSystemError("create");
    }
    if (exists) {
        // Replacing a file keeps its permissions, as writing it in place would.
        ::fchmod(file, status.st_mode & 0777);
    }
    mFile = file;
}

void SerializationFile::WriteChunk(std::span<const int8_t> first, std::span<const int8_t> second) {
    if (mFile < 0) {
        OnFileError(mFailure.empty() ? "write after the file was closed" : mFailure);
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
            mFailure = written < 0 ? SystemCauseText("write", errno) : "write: nothing was written";
            OnFileError(mFailure);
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
    // A chunk that failed earlier left the file incomplete; closing reports that too.
    if (!mFailed && ::fsync(mFile) != 0) {
        mFailed = true;
        mFailure = SystemCauseText("sync", errno);
    }
    if (mFailed) {
        Abandon();
        OnFileError(mFailure);
    }
    // The descriptor is released even when close reports an error, so it is never closed twice.
    if (::close(std::exchange(mFile, -1)) != 0 && errno != EINTR) {
        mFailure = SystemCauseText("close", errno);
        Abandon();
        OnFileError(mFailure);
    }
    if (!mAppend) {
        if (::rename(mTarget.c_str(), mDestination.c_str()) != 0) {
            mFailure = SystemCauseText("rename", errno);
            Abandon();
            OnFileError(mFailure);
        }
        SyncDirectory(DirectoryOf(mDestination));
    }
    mTarget.clear();
}

void SerializationFile::Abandon() noexcept {
    if (mTarget.empty()) {
        return;
    }
    if (mAppend) {
        if (mFile >= 0) {
            ::ftruncate(mFile, static_cast<off_t>(mOriginalLength));
            ::fsync(mFile);
        } else {
            ::truncate(mTarget.c_str(), static_cast<off_t>(mOriginalLength));
        }
        if (mCreated) {
            ::unlink(mTarget.c_str());
        }
    } else {
        ::unlink(mTarget.c_str());
    }
    if (mFile >= 0) {
        ::close(std::exchange(mFile, -1));
    }
    mTarget.clear();
}

} // namespace Tervan::Graph
