#include "tervan_base/platform/MemoryPages.h"

#include <malloc.h>

namespace Tervan {

// Committed pages are made resident on first touch; there is no call to do it ahead for private memory.
void PopulatePagesForWrite(void* /*address*/, size_t /*bytes*/) noexcept {}

void ReturnFreeHeapPages() noexcept {
    (void)::_heapmin();
}

} // namespace Tervan
