#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/Utilities.h"

#include <dlfcn.h>

namespace Tervan {

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file) {
    // Lexical comparison only: a link or a "." element names a file to open, not the program itself.
    const std::filesystem::path self(Utilities::GetRunningProcessPath());
    const char* name = file == self ? nullptr : file.c_str();
    mHandle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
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
