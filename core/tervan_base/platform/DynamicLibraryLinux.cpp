#include "tervan_base/TervanException.h"
#include "tervan_base/Utilities.h"
#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/platform/ElfSharedObject.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    // the loader fails.
    void* Open(int file, const struct stat& status) {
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
                    return nullptr;
                }
                copies.emplace_back(copy);
                number = copy;
            }
            const std::string path = "/proc/self/fd/" + std::to_string(number);
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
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

// The library in `file` when it passes the checks (see DynamicLibrary); null otherwise.
void* LoadCheckedFile(const std::filesystem::path& file, std::span<const std::string_view> requiredFunctions) {
    const std::string& name = file.native();
    if (name.find('\0') != std::string::npos) {
        return nullptr;
    }
    int opened = -1;
    do {
        // Never blocks: a FIFO or a device is refused below, before anything is read from it.
        opened = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        return nullptr;
    }
    const Descriptor descriptor(opened);
    struct stat status {};
    if (::fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return nullptr;
    }
    const std::optional<ElfSharedObject> object = ElfSharedObject::Read(
        static_cast<uint64_t>(status.st_size),
        [file = descriptor.Get()](uint64_t offset, std::span<std::byte> out) { return ReadFully(file, offset, out); });
    if (!object) {
        return nullptr;
    }
    for (const std::string_view function : requiredFunctions) {
        if (!object->DefinesFunction(function)) {
            return nullptr;
        }
    }
    if (object->SearchesItsOwnFolder()) {
        // The loader finds such a library's dependencies beside the path it opened, which the descriptor's path in
        // /proc is not: it is opened by its own path, and the file mapped must be the one that was read. A bare name
        // would send the loader searching its own folders instead.
        const std::string path = name.find('/') == std::string::npos ? "./" + name : name;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr && !IsMappedFrom(handle, status)) {
            dlclose(handle);
            return nullptr;
        }
        return handle;
    }
    return DescriptorNames::Get().Open(descriptor.Get(), status);
}

} // namespace

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file, std::span<const std::string_view> requiredFunctions) {
    // Lexical comparison only: a link or a "." element names a file to open, not the program itself.
    const std::filesystem::path self(Utilities::GetRunningProcessPath());
    mHandle = file == self ? dlopen(nullptr, RTLD_NOW | RTLD_LOCAL) : LoadCheckedFile(file, requiredFunctions);
    if (mHandle == nullptr) {
        throw TervanException("Unable to load library: " + file.native());
    }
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
