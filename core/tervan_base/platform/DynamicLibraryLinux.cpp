#include "tervan_base/TervanException.h"
#include "tervan_base/Utilities.h"
#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/platform/ElfSharedObject.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Tervan {

namespace {

// How many descriptor paths are tried for one file when a path turns out to name another library already.
constexpr int kMaxNameAttempts = 8;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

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

// Whether the object behind `handle` was mapped from the file that `status` describes: the mapping that holds its
// dynamic section is of that file.
bool IsMappedFrom(void* handle, const struct stat& status) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) {
        return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(map->l_ld);
    const std::unique_ptr<FILE, FileCloser> maps(std::fopen("/proc/self/maps", "re"));
    if (maps == nullptr) {
        return false;
    }
    char* line = nullptr;
    size_t capacity = 0;
    bool mapped = false;
    while (::getline(&line, &capacity, maps.get()) >= 0) {
        unsigned long start = 0;
        unsigned long end = 0;
        unsigned long offset = 0;
        unsigned long inode = 0;
        unsigned deviceMajor = 0;
        unsigned deviceMinor = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &start, &end, permissions, &offset, &deviceMajor,
                        &deviceMinor, &inode) == 7 &&
            address >= start && address < end) {
            mapped =
                deviceMajor == major(status.st_dev) && deviceMinor == minor(status.st_dev) && inode == status.st_ino;
            break;
        }
    }
    std::free(line);
    return mapped;
}

// The loader's message for the failure just seen, without the path it was given (the caller names the file).
std::string LoaderMessage(const std::string& path) {
    const char* message = dlerror();
    std::string text = message != nullptr ? message : "the loader gave no reason";
    if (text.starts_with(path + ": ")) {
        text.erase(0, path.size() + 2);
    }
    return text;
}

// A loaded object as the loader lists it.
struct ObjectKey {
    uintptr_t mAddress = 0;
    std::string mName;
    auto operator<=>(const ObjectKey&) const = default;
};

ObjectKey KeyOf(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    return {map->l_addr, map->l_name == nullptr ? std::string() : std::string(map->l_name)};
}

std::set<ObjectKey> LoadedObjects() {
    std::set<ObjectKey> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* objects) {
            static_cast<std::set<ObjectKey>*>(objects)->insert(
                {info->dlpi_addr, info->dlpi_name == nullptr ? std::string() : std::string(info->dlpi_name)});
            return 0;
        },
        &loaded);
    return loaded;
}

// The paths in /proc by which this process's libraries were handed to the loader, by descriptor number. The loader
// names an object after the path it was opened with and answers a later open of the same path text with that object,
// without opening anything, as long as the object stays loaded (another handle holds it, or it can never be unloaded):
// whatever file the number names by then. So a number is used again only for the same file, or once its object is
// gone; and a file whose object is loaded is opened under the name it already has, so no name piles up on it.
class DescriptorNames {
public:
    static DescriptorNames& Get() {
        // Never destroyed: a library may be loaded while the process exits.
        static auto* names = new DescriptorNames;
        return *names;
    }

    // The library in the regular file `file` (described by `status`), loaded through its descriptor's path; null when
    // the loader fails, with `error` saying why.
    void* Open(int file, const struct stat& status, std::string& error) {
        std::lock_guard lock(mMutex);
        const std::set<ObjectKey> loaded = LoadedObjects();
        std::erase_if(mNames, [&loaded](const auto& name) { return !loaded.contains(name.second.mObject); });
        int number = file;
        const auto same = std::find_if(mNames.begin(), mNames.end(), [&status](const auto& name) {
            return name.second.mDevice == status.st_dev && name.second.mInode == status.st_ino;
        });
        bool sameName = same != mNames.end();
        if (sameName) {
            number = same->first;
        }
        std::vector<Descriptor> copies;
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            // A number no loaded object is named after: the lowest free descriptor from there on that is not one.
            const bool reused = std::exchange(sameName, false);
            while (!reused && mNames.contains(number)) {
                const int copy = ::fcntl(file, F_DUPFD_CLOEXEC, number + 1);
                if (copy < 0) {
                    error = "no descriptor to open it through: " + std::string(std::strerror(errno));
                    return nullptr;
                }
                copies.emplace_back(copy);
                number = copy;
            }
            const std::string path = "/proc/self/fd/" + std::to_string(number);
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                error = LoaderMessage(path);
                // The object named so may have been unloaded meanwhile (by a handle closed on another thread).
                if (reused) {
                    mNames.erase(number);
                    number = file;
                    continue;
                }
                return nullptr;
            }
            // The object is this file unless the name was attached by a load this table does not know of.
            const bool mapped = IsMappedFrom(handle, status);
            mNames[number] = {mapped ? status.st_dev : dev_t{}, mapped ? status.st_ino : ino_t{}, KeyOf(handle)};
            if (mapped) {
                return handle;
            }
            dlclose(handle);
        }
        error = "the loader kept answering with another library";
        return nullptr;
    }

private:
    struct Name {
        dev_t mDevice;
        ino_t mInode;
        // The object the name stays attached to while it is loaded.
        ObjectKey mObject;
    };

    // Guards mNames. Recursive: a library's constructors, run by the loader under it, may load another library.
    std::recursive_mutex mMutex;
    std::map<int, Name> mNames;
};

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
    struct stat status {};
    if (::fstat(descriptor.Get(), &status) != 0) {
        return Refused(SystemError("cannot read its status"));
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0) {
        return Refused("not a regular file");
    }
    // Read in place first, so that a file that is no library is refused before it is copied.
    std::string error;
    const std::optional<ElfSharedObject> object =
        ReadChecked(descriptor.Get(), static_cast<uint64_t>(status.st_size), requiredFunctions, error);
    if (!object) {
        return Refused(std::move(error));
    }
    if (object->SearchesItsOwnFolder()) {
        // The loader finds such a library's dependencies beside the path it opened, which no copy has: it is opened
        // by its own path, and the file mapped must be the one that was read. A bare name would send the loader
        // searching its own folders instead.
        const std::string path = name.find('/') == std::string::npos ? "./" + name : name;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return Refused(LoaderMessage(path));
        }
        if (!IsMappedFrom(handle, status)) {
            dlclose(handle);
            return Refused("the file changed while it was loaded");
        }
        return {handle, true, {}};
    }
    // The loader maps the sealed copy, checked again as it will be mapped: the file itself may change meanwhile.
    std::optional<Descriptor> copy =
        SealedCopy(descriptor.Get(), static_cast<uint64_t>(status.st_size), file.filename().native(), error);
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
    void* handle = DescriptorNames::Get().Open(copy->Get(), copyStatus, error);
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
            throw LoadError(file.native(), LoaderMessage(file.native()));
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
    if (handle != nullptr) {
        dlclose(handle);
    }
}

} // namespace Tervan
