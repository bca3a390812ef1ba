#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace Tervan {

// One shared library loaded into the process for as long as the object lives. Move-only: the object that holds the
// handle at the end unloads the library.
class DynamicLibrary {
public:
    // Loads the library with every undefined symbol resolved now and none of its symbols made global. The running
    // program's own executable path (compared lexically, links and "." not resolved) opens the program itself, so
    // that its exported symbols can be looked up like a plug-in's. Throws TervanException
    // "Unable to load library: <path>" when the file cannot be loaded.
    //
    // On Linux any other file is read before the loader sees it, from the very descriptor the loader is then handed:
    // only a regular file holding an ELF shared object of this machine whose loadable segments lie within the file,
    // and whose dynamic symbols define every function named in `requiredFunctions` itself, is loaded; anything else
    // (a file still being copied, another machine's library, a library that defines them only through a dependency)
    // fails as a file that cannot be loaded, without reaching the loader. A path holding a zero character fails too.
    // Elsewhere the platform's loader checks the file itself and `requiredFunctions` is not consulted.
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

private:
    // Releases a handle of the platform's loader; null is ignored.
    static void Unload(void* handle) noexcept;

    void* mHandle = nullptr;
};

} // namespace Tervan
