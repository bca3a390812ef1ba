#pragma once

#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>

namespace TestSupport {

// What a body run in a child process left behind.
struct ChildResult {
    std::string mOutput;     // everything the child wrote to standard output
    bool mExited = false;    // ended by exit rather than by a signal
    int mExitCode = 0;       // when mExited
    int mSignal = 0;         // when not mExited
};

// Runs `body` in a forked child with its standard output captured; the child exits with 0 when the body returns.
// For behaviour that ends the process (assertions) or writes through std::cout from deep inside the system.
ChildResult RunInChildProcess(const std::function<void()>& body);

// Captures what std::cout receives while it lives (same process, same thread's writes).
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() const { return mBuffer.str(); }

private:
    std::ostringstream mBuffer;
    std::streambuf* mPrevious;
};

} // namespace TestSupport
