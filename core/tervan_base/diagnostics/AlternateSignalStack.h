#pragma once

#include <cstddef>

namespace Tervan {

// An alternate signal stack for the calling thread while this lives, so that the crash handlers (see
// DiagnosticLineWriter::InstallCrashHandlers) also run on a thread that has used up its own stack. Every thread the
// library starts holds one for its whole life, made first thing on the thread; a thread that has an alternate signal
// stack already (a sanitizer's) keeps that one.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* mMapping = nullptr; // the stack with a guard page below it; null when the thread keeps another stack
    size_t mMappingBytes = 0;
    void* mStack = nullptr;
};

} // namespace Tervan
