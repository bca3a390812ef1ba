#include "tervan_base/platform/DynamicLibrary.h"

#include <utility>

namespace Tervan {

DynamicLibrary::~DynamicLibrary() {
    Unload(mHandle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : mHandle(std::exchange(other.mHandle, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Unload(std::exchange(mHandle, std::exchange(other.mHandle, nullptr)));
    }
    return *this;
}

} // namespace Tervan
