#include "tervan_base/platform/MemoryPages.h"

namespace Tervan {

// Committed pages are made resident on first touch; there is no call to do it ahead for private memory.
void PopulatePagesForWrite(void* /*address*/, size_t /*bytes*/) noexcept {}

} // namespace Tervan
