#pragma once

#include <cstddef>

namespace Tervan {

// Makes the whole pages inside [address, address + bytes) resident and writable in one system call, instead of a page
// fault for each page as it is first written. Where a page fault is dear (a virtual machine's exits), a buffer that
// lands on memory the process has not touched before spends most of its first write in them. Only a hint: no byte
// changes, and where the system cannot do it nothing happens. On pages already resident it costs the call and a walk
// of their entries, so it is for buffers that are usually fresh.
void PopulatePagesForWrite(void* address, size_t bytes) noexcept;

// Gives the pages of freed heap memory that the allocator keeps for reuse back to the system, as far as it can (on
// Linux, glibc gives back what its heaps hold free except the free tops of the heaps of threads other than the main
// one). No block in use moves. Its cost grows with the free memory it walks: not for a path that must be quick.
void ReturnFreeHeapPages() noexcept;

} // namespace Tervan
