#pragma once

#include <filesystem>
#include <string>

namespace Tervan {

// One shared library loaded into the process for as long as the object lives. Move-only: the object that holds the
// handle at the end unloads the library.
class DynamicLibrary {
public:
    // Loads the library with every undefined symbol resolved now and none of its symbols made global. The running
    // program's own executable path (compared lexically, links and "." not resolved) opens the program itself, so
    // that its exported symbols can be looked up like a plug-in's. Throws TervanException
    // "Unable to load library: <path>" when the file cannot be loaded.
    explicit DynamicLibrary(const std::filesystem::path& file);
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
