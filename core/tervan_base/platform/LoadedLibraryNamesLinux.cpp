#include "tervan_base/platform/detail/LoadedLibraryNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Tervan::Detail {

namespace {

// How many names are tried for one file that turn out to be attached to an object this table does not know of.
constexpr int kMaxForeignNames = 8;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Closes the descriptors it was given when it goes.
class Descriptors {
public:
    Descriptors() = default;
    ~Descriptors() {
        for (const int file : mFiles) {
            ::close(file);
        }
    }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    void Add(int file) { mFiles.push_back(file); }

private:
    std::vector<int> mFiles;
};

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

std::string DescriptorPath(int file) {
    return "/proc/self/fd/" + std::to_string(file);
}

// The path with `extra` more "./" before its last element: the same file in the same folder, as the loader's search
// for dependencies beside it sees it. A bare name gets "./" in any case, or the loader would search its own folders.
std::string Spelling(const std::string& path, size_t extra) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string spelling = folder;
    for (size_t step = 0; step < extra; ++step) {
        spelling += "./";
    }
    return spelling + (slash == std::string::npos ? path : path.substr(slash + 1));
}

bool SameFile(const std::string& path, const struct stat& status) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == status.st_dev && now.st_ino == status.st_ino;
}

} // namespace

FileIdentity FileIdentity::Of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return mDevice == other.mDevice && mInode == other.mInode && mSize == other.mSize &&
           same(mModified, other.mModified) && same(mChanged, other.mChanged);
}

LoadedLibraryNames& LoadedLibraryNames::Get() {
    // Never destroyed: a library may be loaded or unloaded while the process exits.
    static auto* names = new LoadedLibraryNames;
    return *names;
}

LoadedLibraryNames::ObjectKey LoadedLibraryNames::KeyOf(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    return {map->l_addr, map->l_name == nullptr ? std::string() : std::string(map->l_name)};
}

void LoadedLibraryNames::ForgetUnloaded() {
    std::set<ObjectKey> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* objects) {
            static_cast<std::set<ObjectKey>*>(objects)->insert(
                {info->dlpi_addr, info->dlpi_name == nullptr ? std::string() : std::string(info->dlpi_name)});
            return 0;
        },
        &loaded);
    std::erase_if(mNames, [&loaded](const auto& name) { return !loaded.contains(name.second.mObject); });
}

bool LoadedLibraryNames::Attach(const std::string& name,
                                void* handle,
                                const struct stat& status,
                                const std::optional<FileIdentity>& source) {
    const bool mapped = IsMappedFrom(handle, status);
    mNames[name] = {mapped ? status.st_dev : dev_t{}, mapped ? status.st_ino : ino_t{}, KeyOf(handle),
                    mapped ? source : std::nullopt};
    return mapped;
}

void* LoadedLibraryNames::OpenLoadedCopy(const FileIdentity& source) {
    std::lock_guard lock(mMutex);
    ForgetUnloaded();
    for (auto name = mNames.begin(); name != mNames.end(); ++name) {
        if (name->second.mSource != source) {
            continue;
        }
        // Attached and loaded: the loader answers with the object by its name, opening nothing.
        void* handle = dlopen(name->first.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle != nullptr && KeyOf(handle) == name->second.mObject) {
            return handle;
        }
        if (handle != nullptr) {
            dlclose(handle);
        }
        mNames.erase(name);
        return nullptr;
    }
    return nullptr;
}

void* LoadedLibraryNames::OpenCopy(int copy,
                                   const struct stat& copyStatus,
                                   const std::optional<FileIdentity>& source,
                                   std::string& error) {
    std::lock_guard lock(mMutex);
    ForgetUnloaded();
    // Numbers of descriptors of the same copy, made while a number is attached to another object.
    Descriptors duplicates;
    int number = copy;
    for (int attempt = 0; attempt < kMaxForeignNames; ++attempt) {
        // The lowest descriptor from there on whose path no loaded object is named after.
        while (mNames.contains(DescriptorPath(number))) {
            const int duplicate = ::fcntl(copy, F_DUPFD_CLOEXEC, number + 1);
            if (duplicate < 0) {
                error = "no descriptor to open it through: " + std::string(std::strerror(errno));
                return nullptr;
            }
            duplicates.Add(duplicate);
            number = duplicate;
        }
        const std::string path = DescriptorPath(number);
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = LoaderMessage(path);
            return nullptr;
        }
        // The object is the copy unless the name was attached by a load this table does not know of.
        if (Attach(path, handle, copyStatus, source)) {
            return handle;
        }
        dlclose(handle);
    }
    error = "the loader kept answering with another library";
    return nullptr;
}

void* LoadedLibraryNames::OpenInPlace(const std::string& path, const struct stat& status, std::string& error) {
    std::lock_guard lock(mMutex);
    ForgetUnloaded();
    int foreign = 0;
    for (size_t extra = 0;; ++extra) {
        const std::string spelling = Spelling(path, extra);
        const auto attached = mNames.find(spelling);
        // A spelling attached to an object of another file (an older file at the path, still loaded) would be
        // answered with that object.
        if (attached != mNames.end() &&
            (attached->second.mDevice != status.st_dev || attached->second.mInode != status.st_ino)) {
            continue;
        }
        void* handle = dlopen(spelling.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = LoaderMessage(spelling);
            return nullptr;
        }
        if (Attach(spelling, handle, status, std::nullopt)) {
            return handle;
        }
        dlclose(handle);
        // Either the path names another file now, or the spelling was attached by a load this table does not know
        // of.
        if (!SameFile(path, status) || ++foreign == kMaxForeignNames) {
            error = "the file changed while it was loaded";
            return nullptr;
        }
    }
}

void LoadedLibraryNames::Close(void* handle) {
    if (handle != nullptr) {
        std::lock_guard lock(mMutex);
        dlclose(handle);
    }
}

} // namespace Tervan::Detail
