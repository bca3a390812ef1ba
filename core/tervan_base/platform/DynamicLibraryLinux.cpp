#include "tervan_base/TervanException.h"
#include "tervan_base/Utilities.h"
#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/platform/ElfSharedObject.h"
#include "tervan_base/platform/detail/FileTimesSettled.h"
#include "tervan_base/platform/detail/LoadedLibraryNames.h"
#include "tervan_base/platform/detail/PrivateCopyHook.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervan {

namespace {

// Closes a descriptor when it goes.
class Descriptor {
public:
    explicit Descriptor(int file) : mFile(file) {}
    ~Descriptor() {
        if (mFile >= 0) {
            ::close(mFile);
        }
    }
    Descriptor(Descriptor&& other) noexcept : mFile(std::exchange(other.mFile, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;

    int Get() const { return mFile; }

private:
    int mFile;
};

bool ReadFully(int file, uint64_t offset, std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t count = ::pread(file, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

std::atomic<Detail::BeforePrivateCopyHook> gBeforePrivateCopy{nullptr};

// Bytes copied per read into a private copy.
constexpr size_t kCopyBlock = 1 << 16;
// The longest name the kernel keeps for a memory file.
constexpr size_t kMaxCopyName = 200;

// What was loaded, or why nothing was.
struct Loaded {
    void* mHandle = nullptr;
    bool mMappedFromItsFile = false;
    std::string mError;
};

Loaded Refused(std::string reason) {
    return {nullptr, false, std::move(reason)};
}

// The text of the error the last failed call left in errno, after `what`.
std::string SystemError(const char* what) {
    const int code = errno;
    return std::string(what) + ": " + std::strerror(code);
}

// The ELF object in the open regular file `file` of `size` bytes, checked for the required functions; none, with
// `error` saying why, when the checks refuse it.
std::optional<ElfSharedObject> ReadChecked(int file,
                                           uint64_t size,
                                           std::span<const std::string_view> requiredFunctions,
                                           std::string& error) {
    std::optional<ElfSharedObject> object = ElfSharedObject::Read(
        size, [file](uint64_t offset, std::span<std::byte> out) { return ReadFully(file, offset, out); }, &error);
    if (!object) {
        return std::nullopt;
    }
    for (const std::string_view function : requiredFunctions) {
        if (!object->DefinesFunction(function)) {
            error = "does not define the function " + std::string(function) + " itself";
            return std::nullopt;
        }
    }
    return object;
}

// A copy of the first `size` bytes of `file` in a memory file of its own, sealed so that nothing can write, grow or
// shrink it any more; `name` shows in /proc/self/maps. None, with `error` saying why, when it cannot be made.
std::optional<Descriptor> SealedCopy(int file, uint64_t size, const std::string& name, std::string& error) {
    Descriptor copy(::memfd_create(name.substr(0, kMaxCopyName).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.Get() < 0) {
        error = SystemError("cannot make a private copy");
        return std::nullopt;
    }
    std::vector<std::byte> block(static_cast<size_t>(std::min<uint64_t>(size, kCopyBlock)));
    for (uint64_t done = 0; done < size;) {
        const auto part = std::span(block).first(static_cast<size_t>(std::min<uint64_t>(size - done, block.size())));
        if (!ReadFully(file, done, part)) {
            error = "the file changed while it was copied";
            return std::nullopt;
        }
        for (size_t written = 0; written < part.size();) {
            const ssize_t count = ::write(copy.Get(), part.data() + written, part.size() - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                error = SystemError("cannot make a private copy");
                return std::nullopt;
            }
            written += static_cast<size_t>(count);
        }
        done += part.size();
    }
    if (::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = SystemError("cannot seal the private copy");
        return std::nullopt;
    }
    return std::optional<Descriptor>(std::move(copy));
}

std::string MebibytesText(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The library in `file` when it passes the checks (see DynamicLibrary).
Loaded LoadCheckedFile(const std::filesystem::path& file, std::span<const std::string_view> requiredFunctions) {
    const std::string& name = file.native();
    if (name.find('\0') != std::string::npos) {
        return Refused("the path holds a zero character");
    }
    int opened = -1;
    do {
        // Never blocks: a FIFO or a device is refused below, before anything is read from it.
        opened = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        return Refused(SystemError("cannot open it"));
    }
    const Descriptor descriptor(opened);
    // Read before the file's state is: a write from this moment on, the last one that may have come after the copy
    // read its bytes, must be told apart from the state read (see below).
    timespec clockBeforeRead{};
    const bool clockRead = ::clock_gettime(CLOCK_REALTIME_COARSE, &clockBeforeRead) == 0;
    struct stat status {};
    if (::fstat(descriptor.Get(), &status) != 0) {
        return Refused(SystemError("cannot read its status"));
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0) {
        return Refused("not a regular file");
    }
    // Read in place first: only the headers and the tables the checks need, so that a file that is no library is
    // refused, and one whose copy would be too large is measured, before anything is copied.
    std::string error;
    const std::optional<ElfSharedObject> object =
        ReadChecked(descriptor.Get(), static_cast<uint64_t>(status.st_size), requiredFunctions, error);
    if (!object) {
        return Refused(std::move(error));
    }
    Detail::LoadedLibraryNames& names = Detail::LoadedLibraryNames::Get();
    if (object->SearchesItsOwnFolder()) {
        // The loader finds such a library's dependencies beside the path it opened, which no copy has: it is opened
        // by its own path, and the file mapped must be the one that was read.
        void* handle = names.OpenInPlace(name, status, error);
        if (handle == nullptr) {
            return Refused(std::move(error));
        }
        return {handle, true, {}};
    }
    // The copy takes only what the loader maps, and no more than the limit: it is made on the caller's thread (for a
    // plug-in, the thread that serves every client), and every byte of it stays in memory while the library is
    // loaded. Refused rather than loaded: a library past the limit would hold every other client up while it is read.
    const uint64_t loaded = object->LoadedFileBytes();
    if (loaded > DynamicLibrary::kMaxPrivateCopyBytes) {
        return Refused("the loader would map " + std::to_string(loaded) + " of its " + std::to_string(status.st_size) +
                       " bytes (" + MebibytesText(loaded) + "), more than the " +
                       std::to_string(DynamicLibrary::kMaxPrivateCopyBytes) + " bytes (" +
                       MebibytesText(DynamicLibrary::kMaxPrivateCopyBytes) + ") a private copy may take");
    }
    // A file in the state a loaded copy was made from is that library already.
    const Detail::FileIdentity identity = Detail::FileIdentity::Of(status);
    if (void* handle = names.OpenLoadedCopy(identity)) {
        return {handle, false, {}};
    }
    if (const Detail::BeforePrivateCopyHook hook = gBeforePrivateCopy.load()) {
        hook(descriptor.Get());
    }
    // The loader maps the sealed copy, checked again as it will be mapped: the file itself may change meanwhile.
    std::optional<Descriptor> copy = SealedCopy(descriptor.Get(), loaded, file.filename().native(), error);
    if (!copy) {
        return Refused(std::move(error));
    }
    struct stat copyStatus {};
    if (::fstat(copy->Get(), &copyStatus) != 0) {
        return Refused(SystemError("cannot read the private copy's status"));
    }
    if (!ReadChecked(copy->Get(), static_cast<uint64_t>(copyStatus.st_size), requiredFunctions, error)) {
        return Refused("the file changed while it was copied: " + error);
    }
    // The copy is known to hold the file in that state only when the file stayed so while it was copied, and when no
    // write made since it was first read can have left the same state behind: file times come from the clock's coarse
    // tick, so a write within the tick of the last one could leave the times as they are (see FileTimesSettled).
    struct stat after {};
    const bool unchanged = ::fstat(descriptor.Get(), &after) == 0 && Detail::FileIdentity::Of(after) == identity &&
                           clockRead && Detail::FileTimesSettled(after, clockBeforeRead);
    void* handle = names.OpenCopy(copy->Get(), copyStatus, unchanged ? std::optional(identity) : std::nullopt, error);
    if (handle == nullptr) {
        return Refused(std::move(error));
    }
    return {handle, false, {}};
}

} // namespace

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file, std::span<const std::string_view> requiredFunctions) {
    // Lexical comparison only: a link or a "." element names a file to open, not the program itself.
    const std::filesystem::path self(Utilities::GetRunningProcessPath());
    if (file == self) {
        mHandle = dlopen(nullptr, RTLD_NOW | RTLD_LOCAL);
        if (mHandle == nullptr) {
            const char* message = dlerror();
            throw LoadError(file.native(), message != nullptr ? message : "the loader gave no reason");
        }
        return;
    }
    Loaded loaded = LoadCheckedFile(file, requiredFunctions);
    if (loaded.mHandle == nullptr) {
        throw LoadError(file.native(), std::move(loaded.mError));
    }
    mHandle = loaded.mHandle;
    mMappedFromItsFile = loaded.mMappedFromItsFile;
}

void* DynamicLibrary::GetSymbol(const std::string& name) const noexcept {
    // dlsym with a null handle would search the global scope instead of this library.
    if (mHandle == nullptr) {
        return nullptr;
    }
    return dlsym(mHandle, name.c_str());
}

void DynamicLibrary::Unload(void* handle) noexcept {
    Detail::LoadedLibraryNames::Get().Close(handle);
}

namespace Detail {

namespace {

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

bool FileTimesSettled(const struct stat& status, timespec clock) {
    // Both times without a fraction: a file system that keeps whole seconds, whose writes within the second of the
    // clock's reading leave the second as it is.
    if (status.st_mtim.tv_nsec == 0 && status.st_ctim.tv_nsec == 0) {
        clock.tv_sec -= 1;
    }
    return Before(status.st_mtim, clock) && Before(status.st_ctim, clock);
}

void SetBeforePrivateCopyHook(BeforePrivateCopyHook hook) {
    gBeforePrivateCopy.store(hook);
}

} // namespace Detail

} // namespace Tervan
