/*
 * Finds the program's own path by reading the target of the /proc/self/exe link.
 */
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/Utilities.h"

#include <unistd.h>

namespace Tervan::Utilities {

std::string GetRunningProcessPath() {
    constexpr ssize_t buffer_size = 4096;
    char buffer[buffer_size];
    const ssize_t count = readlink("/proc/self/exe", buffer, buffer_size);
    TERVAN_ASSERT(count > 0);
    // readlink cuts a longer path short without an error, so a completely filled buffer may hold
    // only part of it.
    TERVAN_ASSERT(count < buffer_size);
    return std::string(buffer, static_cast<size_t>(count));
}

} // namespace Tervan::Utilities
