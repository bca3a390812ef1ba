#pragma once

#include <cstddef>

namespace Tervan {

// Makes the whole pages inside [address, address + bytes) resident and writable in one system call, instead of a page
// fault for each page as it is first written. Where a page fault is dear (a virtual machine's exits), a buffer that
// lands on memory the process has not touched before spends most of its first write in them. Only a hint: no byte
// changes, and where the system cannot do it nothing happens. On pages already resident it costs the call and a walk
// of their entries, so it is for buffers that are usually fresh.
void PopulatePagesForWrite(void* address, size_t bytes) noexcept;

} // namespace Tervan
