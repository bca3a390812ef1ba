#pragma once

#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace DiagnosticsTestSupport {

// Standard output (file descriptor 1) the write end of a new pipe while this lives, of `pipeBytes` when given (the
// system's size otherwise): what the writer queued and the runtime's buffer of stdout go out first. The read end is
// the caller's.
class StandardOutputPipe {
public:
    explicit StandardOutputPipe(int pipeBytes = 0) {
        Tervan::DiagnosticLineWriter::Drain();
        std::cout.flush();
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0 || (pipeBytes > 0 && fcntl(fds[1], F_SETPIPE_SZ, pipeBytes) < 0)) {
            std::abort();
        }
        mReadEnd = fds[0];
        mSaved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
    }
    ~StandardOutputPipe() { Restore(); }
    StandardOutputPipe(const StandardOutputPipe&) = delete;
    StandardOutputPipe& operator=(const StandardOutputPipe&) = delete;

    int ReadEnd() const { return mReadEnd; }
    // Gives standard output back: a reader of the pipe then gets its end.
    void Restore() {
        if (mSaved >= 0) {
            dup2(mSaved, STDOUT_FILENO);
            close(mSaved);
            mSaved = -1;
        }
    }

private:
    int mReadEnd = -1;
    int mSaved = -1;
};

// Standard output a pipe of `pipeBytes` while this lives, read by a thread of its own: before each read it asks
// `allowance` how much it may read now, given what it has read so far (0: none yet, asked again a millisecond later).
// For code that writes to standard output itself, as the end of the process and a crash do.
class PipedStandardOutput {
public:
    using Allowance = std::function<size_t(const std::string& read)>;

    PipedStandardOutput(int pipeBytes, Allowance allowance) : mPipe(pipeBytes) {
        mReader = std::thread([this, fd = mPipe.ReadEnd(), allowance = std::move(allowance)] {
            char buffer[4096];
            for (;;) {
                const size_t most = std::min(allowance(mText), sizeof buffer);
                if (most == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const ssize_t count = read(fd, buffer, most);
                if (count <= 0) {
                    break;
                }
                mText.append(buffer, static_cast<size_t>(count));
            }
            close(fd);
        });
    }
    ~PipedStandardOutput() { Finish(); }
    PipedStandardOutput(const PipedStandardOutput&) = delete;
    PipedStandardOutput& operator=(const PipedStandardOutput&) = delete;

    // Gives standard output back, and returns all that was written to the pipe once the reader has read it.
    const std::string& Finish() {
        mPipe.Restore();
        if (mReader.joinable()) {
            mReader.join();
        }
        return mText;
    }

    // Reads as fast as the writer writes.
    static size_t AtOnce(const std::string& /*read*/) { return 4096; }

private:
    StandardOutputPipe mPipe;
    std::string mText; // the reader's until Finish
    std::thread mReader;
};

} // namespace DiagnosticsTestSupport
