#pragma once

// Linux only: the names under which DynamicLibrary hands libraries to the platform's loader.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Tervan::Detail {

// What tells one state of a file from another: another file at the path (device and inode), or the same file written
// (size, modification time, and the status-change time, which no writer can set back).
struct FileIdentity {
    dev_t mDevice = 0;
    ino_t mInode = 0;
    off_t mSize = 0;
    timespec mModified{};
    timespec mChanged{};

    static FileIdentity Of(const struct stat& status);
    bool operator==(const FileIdentity& other) const;
};

// The platform's loader names each object after the path it was opened with, and answers a later open of the same
// path text with that object, without opening anything, for as long as the object stays loaded (another handle holds
// it, or it can never be unloaded): whatever file the path names by then. This table keeps the names this process's
// libraries were loaded under, and which object each is attached to, so that every load gets the object it asks for:
// - a private copy is loaded through a descriptor path (/proc/self/fd/N) no loaded object is named after, and a file
//   whose unchanged state a loaded copy was made from is answered with that copy;
// - a library loaded from its own file is loaded through its path, or, when that path names an object of another file
//   (the file was replaced by a rename while the old one stays loaded), through another spelling of it that names the
//   same folder, so that the loader still finds its dependencies beside it.
// Every load and unload of DynamicLibrary runs under the table's lock, so a name it finds attached stays attached
// until it is used.
class LoadedLibraryNames {
public:
    static LoadedLibraryNames& Get();

    // A new handle of the private copy made from the file in the state `source`, while that copy is loaded; null
    // otherwise.
    void* OpenLoadedCopy(const FileIdentity& source);

    // The library in the memory file `copy` (described by `copyStatus`), loaded through its descriptor's path; null
    // when the loader fails, with `error` saying why. `source` is the state of the file it was copied from, when the
    // file did not change while it was copied, for OpenLoadedCopy.
    void* OpenCopy(int copy,
                   const struct stat& copyStatus,
                   const std::optional<FileIdentity>& source,
                   std::string& error);

    // The library in the regular file at `path` (described by `status`, read through a descriptor opened from
    // `path`), loaded from the file itself through `path` or another spelling of it; null when the loader fails or
    // the path names another file by the time the loader opens it, with `error` saying why.
    void* OpenInPlace(const std::string& path, const struct stat& status, std::string& error);

    // Releases a handle of a load; null is ignored.
    void Close(void* handle);

private:
    LoadedLibraryNames() = default;

    // A loaded object as the loader lists it.
    struct ObjectKey {
        uintptr_t mAddress = 0;
        std::string mName;
        auto operator<=>(const ObjectKey&) const = default;
    };

    struct Name {
        // The file the object is mapped from (a copy's memory file, or the library's own file); zero when the name
        // was found attached to an object of another file.
        dev_t mDevice = 0;
        ino_t mInode = 0;
        // The object the name stays attached to while it is loaded.
        ObjectKey mObject;
        // For a private copy: the state of the file it was made from (see OpenCopy).
        std::optional<FileIdentity> mSource;
    };

    static ObjectKey KeyOf(void* handle);
    // Forgets the names whose objects are no longer loaded. Called with mMutex held.
    void ForgetUnloaded();
    // Records that `name` is attached to the object of `handle`, and whether that object is mapped from the file
    // `status` describes; true when it is. Called with mMutex held.
    bool Attach(const std::string& name,
                void* handle,
                const struct stat& status,
                const std::optional<FileIdentity>& source);

    // Guards mNames. Taken before the platform loader's own lock: every load and unload of a DynamicLibrary runs under
    // it. Recursive: a library's constructors and destructors, run by the loader under it, may load or unload another.
    std::recursive_mutex mMutex;
    std::map<std::string, Name> mNames;
};

} // namespace Tervan::Detail
