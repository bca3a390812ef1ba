#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

// Standard output made into an output that takes nothing, for the tests of what the end of a process and a crash do
// with it. Header only: the test plug-ins and the stand-ins for the server library that use it link nothing else.
namespace TestSupport {

// Fills standard output, a pipe its reader does not read (or no longer reads), with line ends to its last byte,
// through a description of its own that never blocks, until it takes no more and stays so for a moment: a reader that
// has just stopped may still take a last piece. The next byte written to it finds no room.
inline void FillStandardOutput() {
    const int output = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    for (bool took = true; took;) {
        took = false;
        while (write(output, "\n", 1) == 1) {
            took = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(output);
}

// Starts a thread that writes more than stdout's buffer holds to standard output, an output that takes nothing: it
// waits in that write, holding stdout's lock, for as long as the process lives. Returns once it holds the lock.
inline void BlockAThreadInPrintf() {
    std::thread([] { std::printf("%s\n", std::string(64 << 10, '.').c_str()); }).detach();
    while (ftrylockfile(stdout) == 0) {
        funlockfile(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace TestSupport
