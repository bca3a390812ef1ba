/*
 * Builds new contents beside the destination and swaps them in with one rename. Construction
 * resolves the destination through its links and creates a temporary file in the target's
 * directory. Writes gather in a buffer that spills to the descriptor, and the commit flushes,
 * syncs, closes and renames, in that order. An open descriptor is what marks a writer as usable,
 * so a commit, a discard or a failed write ends it for good.
 */
#include "tervan_base/platform/AtomicFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervan {

namespace Detail {

namespace {

// As the kernel counts symbolic links on one lookup.
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 100;
// Leaves room for the prefix and suffix within the 255 bytes a file name may have.
constexpr size_t kMaxNameStemBytes = 200;

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::filesystem::path ReadLink(const std::filesystem::path& link) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            ThrowErrno(errno, "readlink");
        }
        // readlink cuts a long target short without an error, so a result that fills the buffer
        // may be incomplete: 255 bytes are accepted, 256 lead to another try with 512.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(length)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file that writing `destination` replaces: absent or a regular file, reached through its symbolic links.
std::filesystem::path ResolveTarget(const std::filesystem::path& destination) {
    // A zero character would end the name early, so that another file would be written.
    if (destination.native().find('\0') != std::string::npos) {
        ThrowErrno(EINVAL, "destination holds a zero character");
    }
    std::filesystem::path current = destination;
    // Up to 40 links are followed and the 41st lookup examines what the last one names; if that is
    // a link too, the loop ends in ELOOP.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (!current.has_filename()) {
            ThrowErrno(EINVAL, "export destination has no file name");
        }
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            // ENOENT also covers a missing directory, which then fails when the temporary file is
            // opened in it.
            if (errno == ENOENT) {
                return current;
            }
            ThrowErrno(errno, "lstat");
        }
        if (S_ISREG(status.st_mode)) {
            return current;
        }
        if (!S_ISLNK(status.st_mode)) {
            ThrowErrno(EINVAL, "destination is not a regular file");
        }
        const std::filesystem::path target = ReadLink(current);
        // A relative link counts from the folder that holds it: /a/b/link to ../c becomes
        // /a/b/../c.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    ThrowErrno(ELOOP, "too many symbolic links");
}

std::string RandomSuffix() {
    thread_local std::mt19937_64 random(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string suffix(12, '0');
    uint64_t bits = random();
    for (char& digit : suffix) {
        // Each digit takes the lowest four bits left, so the 12 digits use 48 of the 64.
        digit = kDigits[bits & 15U];
        bits >>= 4;
    }
    return suffix;
}

} // namespace

class AtomicFileWriterInternals {
public:
    explicit AtomicFileWriterInternals(const std::filesystem::path& destination)
        : mTarget(ResolveTarget(destination)),
          mBuffer(std::make_unique_for_overwrite<std::byte[]>(AtomicFileWriter::kBufferBytes)) {
        // rename cannot cross file systems, so the temporary file must be made in the target's own
        // directory.
        const std::filesystem::path directory = mTarget.has_parent_path() ? mTarget.parent_path() : ".";
        std::string stem = mTarget.filename().string();
        // The longest name is then 1 + 200 + 1 + 12 + 4 = 218 bytes.
        stem.resize(std::min(stem.size(), kMaxNameStemBytes));
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            std::filesystem::path candidate = directory / ("." + stem + "." + RandomSuffix() + ".tmp");
            int file = -1;
            do {
                file = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            } while (file < 0 && errno == EINTR);
            if (file >= 0) {
                // The destructor does not run when a constructor throws, so nothing after the open
                // may fail; moving the path cannot.
                mFile = file;
                mTemporary = std::move(candidate);
                return;
            }
            // Only a name already taken is worth another random suffix; other errors would come
            // back.
            if (errno != EEXIST) {
                ThrowErrno(errno, "open");
            }
        }
        ThrowErrno(EEXIST, "open");
    }

    ~AtomicFileWriterInternals() { Discard(); }

    void Write(const void* data, size_t size) {
        RequireOpen();
        if (size == 0) {
            return;
        }
        const auto* bytes = static_cast<const std::byte*>(data);
        // A block that exactly fills the buffer is still only buffered: with 1,000,000 bytes
        // waiting, 48,576 more fit, while 48,577 force a flush.
        if (mBuffered + size <= AtomicFileWriter::kBufferBytes) {
            std::memcpy(mBuffer.get() + mBuffered, bytes, size);
            mBuffered += size;
            return;
        }
        Failing([&] {
            // Earlier bytes must reach the file first, or a large block written directly would
            // overtake them.
            FlushBuffer();
            if (size >= AtomicFileWriter::kBufferBytes) {
                WriteFully(bytes, size);
            } else {
                std::memcpy(mBuffer.get(), bytes, size);
                mBuffered = size;
            }
        });
    }

    void Commit() {
        RequireOpen();
        Failing([&] {
            FlushBuffer();
            // Without the sync before the rename, a crash could leave the destination's name on
            // incomplete data.
            if (::fsync(mFile) != 0) {
                ThrowErrno(errno, "fsync");
            }
            // Linux releases the descriptor even when close fails, so the field is cleared first;
            // closing it again in Discard could hit a number reused elsewhere.
            const int file = std::exchange(mFile, -1);
            if (::close(file) != 0) {
                ThrowErrno(errno, "close");
            }
            if (::rename(mTemporary.c_str(), mTarget.c_str()) != 0) {
                ThrowErrno(errno, "rename");
            }
        });
        // Set only after the rename, so that an earlier failure still removes the temporary file.
        mCommitted = true;
        SyncDirectory();
    }

    void Discard() noexcept {
        if (mFile >= 0) {
            ::close(std::exchange(mFile, -1));
        }
        if (!mCommitted && !mTemporary.empty()) {
            ::unlink(mTemporary.c_str());
        }
        mTemporary.clear();
        mBuffered = 0;
    }

    const std::filesystem::path mTarget;
    std::filesystem::path mTemporary;

private:
    void RequireOpen() const {
        if (mFile < 0) {
            throw std::logic_error("AtomicFileWriter is closed");
        }
    }

    // Runs `work`; a failure removes the temporary file before it is passed on.
    template <typename Work>
    void Failing(Work&& work) {
        try {
            work();
        } catch (...) {
            // The exception already carries its errno, so the calls made here cannot disturb it.
            Discard();
            throw;
        }
    }

    void FlushBuffer() {
        WriteFully(mBuffer.get(), mBuffered);
        mBuffered = 0;
    }

    void WriteFully(const std::byte* bytes, size_t size) const {
        while (size > 0) {
            const ssize_t written = ::write(mFile, bytes, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ThrowErrno(errno, "write");
            }
            // A zero result sets no errno, so EIO is reported instead of looping forever.
            if (written == 0) {
                ThrowErrno(EIO, "write");
            }
            // write may take only part: after 600 of 1000 bytes, the remaining 400 follow.
            bytes += written;
            size -= static_cast<size_t>(written);
        }
    }

    // Makes the rename itself durable; the file is complete whether or not this succeeds.
    void SyncDirectory() const noexcept {
        const std::filesystem::path directory = mTarget.has_parent_path() ? mTarget.parent_path() : ".";
        const int file = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (file >= 0) {
            ::fsync(file);
            ::close(file);
        }
    }

    int mFile = -1;
    bool mCommitted = false;
    std::unique_ptr<std::byte[]> mBuffer;
    // Bytes waiting at the front of the buffer, from 0 to kBufferBytes.
    size_t mBuffered = 0;
};

} // namespace Detail

AtomicFileWriter::AtomicFileWriter(const std::filesystem::path& destination)
    : mInternals(std::make_unique<Detail::AtomicFileWriterInternals>(destination)) {}

AtomicFileWriter::~AtomicFileWriter() = default;

void AtomicFileWriter::Write(const void* data, size_t size) {
    mInternals->Write(data, size);
}

void AtomicFileWriter::Commit() {
    mInternals->Commit();
}

void AtomicFileWriter::Discard() noexcept {
    mInternals->Discard();
}

const std::filesystem::path& AtomicFileWriter::GetTarget() const {
    return mInternals->mTarget;
}

// Empty after a discard or a failed write or commit; a successful commit leaves the old name
// readable.
const std::filesystem::path& AtomicFileWriter::GetTemporaryPath() const {
    return mInternals->mTemporary;
}

} // namespace Tervan
