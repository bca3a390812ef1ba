// Standard output as the diagnostic writer thread writes it: how long it tells the output has refused bytes.

#include "PipedStandardOutput.h"
#include "support/Watchdog.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"
#include "tervan_base/diagnostics/detail/StandardOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::Detail::BoundedStandardOutput;

// A pipe of one page as standard output while this lives, read by a thread of its own: nothing for `stall`, then a
// page every 20 ms, so that each write that fills it waits for the reader.
class SlowlyReadStandardOutput {
public:
    explicit SlowlyReadStandardOutput(std::chrono::milliseconds stall) : mPipe(4096) {
        mReader = std::thread([this, stall, fd = mPipe.ReadEnd()] {
            std::this_thread::sleep_for(stall);
            mReading = true;
            char page[4096];
            while (read(fd, page, sizeof page) > 0) {
                std::this_thread::sleep_for(20ms);
            }
            close(fd);
        });
    }
    ~SlowlyReadStandardOutput() {
        // The reader gets the end of the pipe.
        mPipe.Restore();
        mReader.join();
    }
    SlowlyReadStandardOutput(const SlowlyReadStandardOutput&) = delete;
    SlowlyReadStandardOutput& operator=(const SlowlyReadStandardOutput&) = delete;

    bool Reading() const { return mReading.load(); }

private:
    DiagnosticsTestSupport::StandardOutputPipe mPipe;
    std::atomic<bool> mReading{false};
    std::thread mReader;
};

// Past its deadline a write stops after the one write it is given, even to an output that takes every byte (a file): a
// writer that a busy machine runs slowly does not go on for as long as the output keeps up with it.
TEST(BoundedStandardOutputTest, PastItsDeadlineAWriteStopsAfterOneWrite) {
    TestSupport::Watchdog watchdog(60s);
    Tervan::DiagnosticLineWriter::Drain();
    std::cout.flush();
    std::fflush(stdout);
    char path[] = "/tmp/velocore-bounded-output-XXXXXX";
    const int file = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(file, 0);
    unlink(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    const std::string text(1 << 20, '.');
    const size_t written = BoundedStandardOutput().WriteUpTo(text, std::chrono::steady_clock::time_point());
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, text.size());
}

// The time the output refused bytes counts only the polls that found no room for their whole slice, since the output
// last took bytes: a reader that reads nothing for a while is told of, one that makes room within each slice is not,
// and the count starts again once the output takes bytes.
TEST(BoundedStandardOutputTest, TheTimeRefusedCountsPollsThatFoundNoRoomSinceTheLastBytesTaken) {
    TestSupport::Watchdog watchdog(120s);
    constexpr auto kSlice = BoundedStandardOutput::kRefusalSlice;
    std::string text;
    while (text.size() < 200'000) {
        text += "line " + std::to_string(text.size()) + std::string(90, '.') + "\n";
    }
    struct Wait {
        bool mReaderBegan; // before the previous wait
        std::chrono::milliseconds mRefused;
    };
    std::vector<Wait> waits;
    size_t written = 0;
    {
        SlowlyReadStandardOutput output(3 * kSlice + kSlice / 2);
        bool began = false;
        written = BoundedStandardOutput().WriteAll(
            text, [](size_t) { return true; },
            [&](std::chrono::milliseconds refused) {
                waits.push_back({began, refused});
                began = output.Reading();
                return true;
            });
    }
    EXPECT_EQ(written, text.size());
    std::chrono::milliseconds stalled{0};
    std::chrono::milliseconds mostWhileRead{0};
    size_t read = 0;
    size_t refusedWhileRead = 0;
    for (const Wait& wait : waits) {
        if (!wait.mReaderBegan) {
            stalled = std::max(stalled, wait.mRefused);
            continue;
        }
        ++read;
        refusedWhileRead += wait.mRefused > 0ms ? 1 : 0;
        mostWhileRead = std::max(mostWhileRead, wait.mRefused);
    }
    EXPECT_GE(stalled, 2 * kSlice) << "a reader that reads nothing refuses bytes";
    ASSERT_GT(read, 20u);
    // A busy machine may keep the reader from a page for a whole slice now and then.
    EXPECT_LT(refusedWhileRead, read / 4) << "of " << read << " waits for a reader that makes room";
    EXPECT_LT(mostWhileRead, stalled) << "the count goes on from before the output took bytes";
}

// What other code left in stdout's buffer goes out at the end of the process past the end's deadline for as long as the
// output keeps taking bytes, however much slower than it is written: only an output that takes none for a while loses
// it.
TEST(BoundedStandardOutputTest, TheRuntimesTextGoesOnPastTheDeadlineWhileTheOutputTakesBytes) {
    TestSupport::Watchdog watchdog(60s);
    // Far more than a pipe of a page holds: what is left once the deadline has come goes on only as the reader reads.
    static char buffer[1 << 20];
    std::string text;
    while (text.size() < (64 << 10)) {
        text += "left by other code " + std::to_string(text.size()) + std::string(60, '.') + "\n";
    }
    struct Reader {
        const char* mName;
        std::function<DiagnosticsTestSupport::PipedStandardOutput::Allowance()> mMake;
    };
    const Reader readers[] = {
        {"at once", [] { return DiagnosticsTestSupport::PipedStandardOutput::AtOnce; }},
        // A page every 20 ms, far within the time the output may refuse bytes before it is given up on.
        {"a page every 20 ms",
         [] {
             return [last = std::chrono::steady_clock::time_point()](const std::string&) mutable -> size_t {
                 if (std::chrono::steady_clock::now() - last < 20ms) {
                     return 0;
                 }
                 last = std::chrono::steady_clock::now();
                 return 4096;
             };
         }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.mName);
        DiagnosticsTestSupport::PipedStandardOutput output(4096, reader.mMake());
        const bool lineBuffered = __flbf(stdout) != 0;
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::fwrite(text.data(), 1, text.size(), stdout);
        const bool written = Tervan::Detail::WriteWhatTheRuntimeHolds(std::chrono::steady_clock::now());
        EXPECT_EQ(__fpending(stdout), 0u);
        std::setvbuf(stdout, buffer, lineBuffered ? _IOLBF : _IOFBF, sizeof buffer);
        EXPECT_TRUE(written);
        EXPECT_TRUE(output.Finish() == text) << output.Finish().size() << " of " << text.size() << " bytes";
    }
}

// A writer thread waiting for room learns at once that it is to give up (the end of the process has begun): a wake
// ends its wait, which counts no time refused, however long the slice it was in.
TEST(BoundedStandardOutputTest, AWakeEndsAWaitForRoomAtOnce) {
    TestSupport::Watchdog watchdog(60s);
    const std::string text(64 << 10, '.');
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    const uint64_t one = 1;
    ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // Reads nothing until the wait is over: the pipe, a page, takes the first piece of the text and no more.
    std::atomic<bool> reading{false};
    DiagnosticsTestSupport::PipedStandardOutput output(
        4096, [&](const std::string&) -> size_t { return reading.load() ? 4096 : 0; });
    std::vector<std::chrono::milliseconds> waits;
    const size_t written = BoundedStandardOutput().WriteAll(
        text, [](size_t) { return true; },
        [&](std::chrono::milliseconds refused) {
            waits.push_back(refused);
            return false;
        },
        nullptr, 0, {}, wake);
    uint64_t count = 0;
    EXPECT_EQ(read(wake, &count, sizeof count), -1) << "the wake was not taken";
    close(wake);
    reading = true;
    output.Finish();
    EXPECT_LT(written, text.size());
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{0ms});
}

} // namespace
