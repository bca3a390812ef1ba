#pragma once

namespace Tervan {

// Tells the core that this thread is spinning on a value another thread will change: lets its sibling hyperthread run
// and saves power. About 10 to 150 cycles, by processor.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace Tervan
