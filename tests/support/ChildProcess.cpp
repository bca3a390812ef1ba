#include "support/ChildProcess.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

ChildResult RunInChildProcess(const std::function<void()>& body) {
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
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        body();
        std::cout.flush();
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    ChildResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fds[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        result.mOutput.append(buffer, static_cast<size_t>(count));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.mExited = WIFEXITED(status);
    result.mExitCode = result.mExited ? WEXITSTATUS(status) : 0;
    result.mSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

StdoutCapture::StdoutCapture() : mPrevious(std::cout.rdbuf(mBuffer.rdbuf())) {}

StdoutCapture::~StdoutCapture() { std::cout.rdbuf(mPrevious); }

} // namespace TestSupport
