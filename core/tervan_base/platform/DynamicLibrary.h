#pragma once

#include "tervan_base/TervanException.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace Tervan {

// One shared library loaded into the process for as long as the object lives. Move-only: the object that holds the
// handle at the end unloads the library.
class DynamicLibrary {
public:
    // Why a file could not be loaded. what() is "Unable to load library: <path>"; Reason() says why, in a few words
    // or as the platform's loader put it, for a diagnostic line.
    class LoadError : public TervanException {
    public:
        LoadError(const std::string& path, std::string reason);
        const std::string& Reason() const noexcept { return mReason; }

    private:
        std::string mReason;
    };

    // The most a private copy may take (Linux): the bytes of a file the loader maps, from the start of the file to
    // the end of its last loadable segment. Copied on the caller's thread, some 50 ms at this size, and held in
    // memory while the library is loaded; a library that needs more is refused without being read.
    static constexpr uint64_t kMaxPrivateCopyBytes = uint64_t{64} << 20;

    // Loads the library with every undefined symbol resolved now and none of its symbols made global. The running
    // program's own executable path (compared lexically, links and "." not resolved) opens the program itself, so
    // that its exported symbols can be looked up like a plug-in's. Throws LoadError when the file cannot be loaded.
    //
    // On Linux any other file is read before the loader sees it: only a regular file holding an ELF shared object of
    // this machine whose loadable segments lie within the file, and whose dynamic symbols define every function named
    // in `requiredFunctions` itself, is loaded; anything else (a file still being copied, another machine's library, a
    // library that defines them only through a dependency) fails without reaching the loader. A path holding a zero
    // character fails too. The loader maps a private copy of the part of the file it needs (see kMaxPrivateCopyBytes),
    // sealed in memory and checked again as the loader sees it, so that writing over the file or removing it never
    // reaches the loaded code. A file in the state (device, inode, size, modification and
    // status-change times) a loaded copy was made from is answered with that copy. A library whose search path names
    // its own folder ($ORIGIN) is the exception, since its dependencies are found only beside its own path: it is
    // mapped from the file itself, which must then be replaced by renaming a new file over it, never by writing into
    // it; a file renamed over one still loaded loads as a library of its own (its dependencies already loaded stay
    // as they are). Elsewhere the platform's loader checks the file itself (and keeps it from being written while
    // loaded) and `requiredFunctions` is not consulted.
    //
    // Not to be called with a lock held that a library's constructors, or a thread that unloads a library, may wait
    // for.
    explicit DynamicLibrary(const std::filesystem::path& file,
                            std::span<const std::string_view> requiredFunctions = {});
    ~DynamicLibrary();

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    // Unloads the library this object held before taking over the other's.
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Address of the named symbol, or null when the library has none (or this object was moved from). Never throws.
    void* GetSymbol(const std::string& name) const noexcept;

    // Whether the loaded code is mapped from the file itself, so that writing into the file would reach it (see the
    // constructor): false for a private copy, for the program itself, and where the platform keeps a loaded file
    // from being written.
    bool IsMappedFromItsFile() const noexcept { return mMappedFromItsFile; }

private:
    // Releases a handle of the platform's loader; null is ignored.
    static void Unload(void* handle) noexcept;

    void* mHandle = nullptr;
    bool mMappedFromItsFile = false;
};

} // namespace Tervan
