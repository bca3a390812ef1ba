/*
 * Runs test code or whole programs in child processes and records their output and how they ended;
 * it can also redirect std::cout within this process. A forked body and a program run to
 * completion both write into a pipe that Collect reads to its end before reaping the child.
 * StartedProgram shares the spawning step but leaves the output to its caller and polls for the
 * end instead. Diagnostic lines are queued, so they are drained wherever output changes hands.
 */
#include "support/ChildProcess.h"

#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TestSupport {

namespace {

// Reads `fd` to its end, then waits for `pid`.
ChildResult Collect(int fd, pid_t pid) {
    ChildResult result;
    char buffer[4096];
    for (;;) {
        // Reading comes before waitpid: a child that writes more than the pipe holds would block,
        // and waiting for it first would never return. The loop ends at end of file, once no
        // process holds the write end, or at a read error.
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        result.mOutput.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.mExited = WIFEXITED(status);
    result.mExitCode = result.mExited ? WEXITSTATUS(status) : 0;
    result.mSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// Long enough for any child body under the sanitizers.
constexpr unsigned kChildAlarmSeconds = 60;

ChildResult RunInChildProcessOnce(const std::function<void()>& body) {
    // The parent's queued lines go out before the child's.
    Tervan::DiagnosticLineWriter::Drain();
    // Text still buffered at the fork would be copied into the child, whose own flush would then
    // write it into the captured output.
    std::cout.flush();
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // SIGALRM's default action ends the child, which Collect reports as mSignal;
        // RunInChildProcess decides on its retry from that.
        alarm(kChildAlarmSeconds);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        body();
        Tervan::DiagnosticLineWriter::Drain();
        std::cout.flush();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // flushes no stdio buffers, hence the explicit flushes before it.
        _exit(0);
    }
    // While the parent held this write end open, Collect would never see the end of the output.
    close(fds[1]);
    return Collect(fds[0], pid);
}

} // namespace

std::vector<std::string> OutputLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // For "a\nb\nc" the finds at 1 and 3 give "a" and "b"; begin is then 4, no line feed follows,
    // and "c" is dropped.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

ChildResult RunInChildProcess(const std::function<void()>& body) {
    // The sanitizers' allocator has no fork handlers: a child forked while another thread of this process held one of
    // its locks hangs at its first allocation. Such a child ends at its alarm, and the body runs once more.
    ChildResult result = RunInChildProcessOnce(body);
    if (!result.mExited && result.mSignal == SIGALRM) {
        // The first run's output is discarded with its result, and a second alarm is returned as
        // it is.
        result = RunInChildProcessOnce(body);
    }
    return result;
}


namespace {

// Starts a program with its standard output on `output`.
pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int output) {
    // The given entries precede the inherited ones, so a lookup that takes the first match finds
    // them when a name occurs twice.
    std::vector<std::string> variables(environment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        variables.emplace_back(*variable);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers refer into the strings themselves, so `arguments` and `variables` must stay
        // unchanged until posix_spawn returns.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : variables) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = 0;
    // argv[0] is taken as a path, without a PATH search. Errors come back as the return value, not
    // through errno.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("posix_spawn failed");
    }
    return pid;
}

} // namespace

ChildResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    // Close-on-exec, so that no other child keeps the pipe open; dup2 gives the program a standard output without it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = 0;
    try {
        pid = Spawn(arguments, environment, fds[1]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    return Collect(fds[0], pid);
}

StartedProgram::StartedProgram(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment,
                               int output)
    : mPid(Spawn(arguments, environment, output)), mLastSeenRunning(std::chrono::steady_clock::now()) {}

StartedProgram::~StartedProgram() {
    // Once WaitFor has reaped the program, its pid may belong to another process, so it must not
    // be signalled again.
    if (!mEnded) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

bool StartedProgram::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mEnded) {
        int status = 0;
        // Taken before the look: a program found running was surely running at this time, whereas
        // a later reading could fall after its end.
        const auto looked = std::chrono::steady_clock::now();
        const pid_t ended = waitpid(mPid, &status, WNOHANG);
        if (ended == mPid) {
            mEndTime = std::chrono::steady_clock::now();
            mEnded = true;
            mResult.mExited = WIFEXITED(status);
            mResult.mExitCode = mResult.mExited ? WEXITSTATUS(status) : 0;
            mResult.mSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        mLastSeenRunning = looked;
        // Checked only after a look, so even a zero timeout polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return mEnded;
}

StdoutCapture::StdoutCapture() {
    // Lines queued before belong to the previous output.
    Tervan::DiagnosticLineWriter::Drain();
    mPrevious = std::cout.rdbuf(mBuffer.rdbuf());
}

StdoutCapture::~StdoutCapture() {
    // Must precede the restore, so that lines queued during the capture still go to mBuffer and
    // not to the previous output.
    Tervan::DiagnosticLineWriter::Drain();
    std::cout.rdbuf(mPrevious);
}

std::string StdoutCapture::Text() const {
    Tervan::DiagnosticLineWriter::Drain();
    return mBuffer.str();
}

} // namespace TestSupport
