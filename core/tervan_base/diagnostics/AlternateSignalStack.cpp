#include "tervan_base/diagnostics/AlternateSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace Tervan {
namespace {

// Room for the crash handlers and a handler of the host's that they chain to; pages are only touched when used.
constexpr size_t kSignalStackBytes = size_t{64} << 10;

} // namespace

AlternateSignalStack::AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t stackBytes = (std::max<size_t>(kSignalStackBytes, SIGSTKSZ) + page - 1) / page * page;
    void* mapping =
        mmap(nullptr, stackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    // A handler that overflows this stack as well faults on the guard page instead of writing over other memory.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = stackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, stackBytes + page);
        return;
    }
    mMapping = mapping;
    mMappingBytes = stackBytes + page;
    mStack = stack.ss_sp;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (mMapping == nullptr) {
        return;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mStack && (current.ss_flags & SS_DISABLE) == 0) {
        stack_t disabled{};
        disabled.ss_flags = SS_DISABLE;
        sigaltstack(&disabled, nullptr);
    }
    munmap(mMapping, mMappingBytes);
}

} // namespace Tervan
