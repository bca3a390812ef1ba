#pragma once

#include <sys/types.h>

#include <chrono>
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

// The whole lines of `text` (what a child wrote), without their line ends; a last line without one is left out.
std::vector<std::string> OutputLines(const std::string& text);

// Runs `body` in a forked child with its standard output captured; the child exits with 0 when the body returns,
// once its diagnostic lines are written. For behaviour that ends the process (assertions) or writes through std::cout
// from deep inside the system. A child still running after 60 s ends with SIGALRM; the first such child is run again
// (a child forked under the sanitizers can hang in their allocator).
ChildResult RunInChildProcess(const std::function<void()>& body);

// Runs a program (arguments[0] is its path) with `environment` added to this process's environment, and collects its
// standard output until it ends. For behaviour of a whole process that forking cannot show: a forked child of a
// process with threads runs without them.
ChildResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

// A program (arguments[0] is its path) started with `environment` added to this process's environment and with its
// standard output on `output`, a descriptor the caller keeps and reads as it likes (or not at all): a pipe nobody
// reads, a terminal. Its standard error goes to this process's. Killed, if still running, when this ends.
class StartedProgram {
public:
    StartedProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int output);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t Pid() const { return mPid; }
    // Waits up to `timeout` for the program to end: whether it has. Result then tells how it ended.
    bool WaitFor(std::chrono::milliseconds timeout);
    // How the program ended (mOutput stays empty: the caller has the output). Only once WaitFor returned true.
    const ChildResult& Result() const { return mResult; }
    // When WaitFor saw the program end (steady clock).
    std::chrono::steady_clock::time_point EndTime() const { return mEndTime; }
    // When WaitFor last saw the program running (steady clock): it ended between then and EndTime, however late this
    // process got round to looking again.
    std::chrono::steady_clock::time_point LastSeenRunning() const { return mLastSeenRunning; }

private:
    pid_t mPid = 0;
    bool mEnded = false;
    ChildResult mResult;
    std::chrono::steady_clock::time_point mEndTime;
    std::chrono::steady_clock::time_point mLastSeenRunning;
};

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
