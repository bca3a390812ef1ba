#include "tervan_base/platform/MemoryPages.h"

#include <cstdint>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

// Linux 5.14; the call fails with EINVAL on older kernels, which is the same as not asking.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace Tervan {

void PopulatePagesForWrite(void* address, size_t bytes) noexcept {
    static const auto pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(address);
    if (address == nullptr || bytes < pageBytes || start > UINTPTR_MAX - bytes) {
        return;
    }
    // Whole pages only: the rest of a partly covered page may belong to another allocation.
    const uintptr_t begin = (start + pageBytes - 1) / pageBytes * pageBytes;
    const uintptr_t end = (start + bytes) / pageBytes * pageBytes;
    if (end > begin) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
}

void ReturnFreeHeapPages() noexcept {
    (void)::malloc_trim(0);
}

} // namespace Tervan
