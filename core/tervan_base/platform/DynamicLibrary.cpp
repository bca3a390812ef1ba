/*
 * Passes a loaded library's handle between owners, leaving the source null so that one object
 * unloads it, and builds the load error with its reason kept apart from the message.
 */
#include "tervan_base/platform/DynamicLibrary.h"

#include <utility>

namespace Tervan {

DynamicLibrary::LoadError::LoadError(const std::string& path, std::string reason)
    : TervanException("Unable to load library: " + path), mReason(std::move(reason)) {}

DynamicLibrary::~DynamicLibrary() {
    Unload(mHandle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : mHandle(std::exchange(other.mHandle, nullptr)),
      mMappedFromItsFile(std::exchange(other.mMappedFromItsFile, false)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        // The other's handle is already in place when the old library is unloaded.
        Unload(std::exchange(mHandle, std::exchange(other.mHandle, nullptr)));
        mMappedFromItsFile = std::exchange(other.mMappedFromItsFile, false);
    }
    return *this;
}

} // namespace Tervan
