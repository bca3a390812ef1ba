#pragma once

#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

// What a body run in a child process left behind.
struct ChildResult {
    std::string mOutput;     // everything the child wrote to standard output
    bool mExited = false;    // ended by exit rather than by a signal
    int mExitCode = 0;       // when mExited
    int mSignal = 0;         // when not mExited
};

// Runs `body` in a forked child with its standard output captured; the child exits with 0 when the body returns,
// once its diagnostic lines are written. For behaviour that ends the process (assertions) or writes through std::cout
// from deep inside the system. A child still running after 60 s ends with SIGALRM; the first such child is run again
// (a child forked under the sanitizers can hang in their allocator).
ChildResult RunInChildProcess(const std::function<void()>& body);

// Runs a program (arguments[0] is its path) with `environment` added to this process's environment, and collects its
// standard output until it ends. For behaviour of a whole process that forking cannot show: a forked child of a
// process with threads runs without them.
ChildResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

// Captures what std::cout receives while it lives: the diagnostic lines queued while it lives (they are written by the
// diagnostic writer's thread), and what the creating thread writes itself. Not for output that other threads write
// directly (see LockedStdoutCapture).
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything captured so far; the diagnostic lines queued before the call are written first.
    std::string Text() const;

private:
    std::ostringstream mBuffer;
    std::streambuf* mPrevious = nullptr;
};

} // namespace TestSupport
