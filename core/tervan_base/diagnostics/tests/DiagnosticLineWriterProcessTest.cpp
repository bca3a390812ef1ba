// The diagnostic line writer in a process of its own: the lines written when the process ends or crashes, the signal
// it ends by, and how long an output that takes nothing (a full terminal, a pipe nobody reads) holds the end up; a
// burst into a slowly read pipe.

#include "support/ChildProcess.h"
#include "support/PseudoTerminal.h"
#include "support/StuckStandardOutput.h"
#include "support/TempDirectory.h"
#include "support/ThreadRunDelays.h"
#include "support/Watchdog.h"
#include "tervan_base/Utilities.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"
#include "tervan_base/tasks/TaskExecutor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::DiagnosticLineWriter;
using TestSupport::Watchdog;
using Clock = std::chrono::steady_clock;
using TestSupport::BlockAThreadInPrintf;
using TestSupport::FillStandardOutput;
using TestSupport::OutputLines;
using TestSupport::ThreadRunDelays;

// An environment setting "name=value", built by appending: GCC 12 at -O1 warns of a false out-of-bounds copy in the
// chained concatenation.
std::string Setting(std::string_view name, std::string_view value) {
    std::string setting(name);
    setting += '=';
    setting += value;
    return setting;
}

std::vector<std::string> RoleArguments(std::string_view test) {
    return {Tervan::Utilities::GetRunningProcessPath(), "--gtest_brief=1",
            "--gtest_filter=DiagnosticLineWriterProcess." + std::string(test)};
}

// Far longer than any bound of the writer, far shorter than a hang: a child that has not ended by then never would.
constexpr auto kEndsWithin = 30s;

// Runs `check` for each of `cases`, each on a thread of its own, at most `together` at a time: a case mostly waits, for
// the bound of the process it starts or for a paced reader of that process's output, and the waits of cases side by
// side overlap. Fewer together for cases that keep the machine busy (a flood of lines).
template <typename Cases, typename Check>
void RunSideBySide(const Cases& cases, const Check& check, size_t together = std::numeric_limits<size_t>::max()) {
    const size_t count = std::size(cases);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::min(together, count); ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                check(std::begin(cases)[static_cast<ptrdiff_t>(i)]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The body of a program of its own, run by the tests below: a fresh process, whose lines go through the writer
// thread. Skipped in a plain run.
constexpr const char* kRoleVariable = "VELOCORE_DIAGNOSTIC_ROLE";
constexpr int kQueuedLines = 2000;
// A burst of lines of about 100 bytes, 2 MB in all.
constexpr int kBurstLines = 20000;
// 3 MB in all.
constexpr int kLongBurstLines = 30000;

// Lines written while the output is gone: more than the queue holds.
constexpr int kGoneLines = 10000;
// Where a role writes the time of its end or crash, in steady clock ticks, when the test asks for it.
constexpr const char* kTimeVariable = "VELOCORE_DIAGNOSTIC_TIME";
// Where the role whose threads keep printing writes their thread ids, one a line: they keep cores busy, and their
// waits for one are no part of the end's.
constexpr const char* kBusyThreadsVariable = "VELOCORE_DIAGNOSTIC_BUSY_THREADS";
// Where a role that exits writes the time the writer's end of the process was done, when the test asks for it: not
// the end of the whole process, which under a sanitizer goes on with its own checks (a leak check scans the memory).
constexpr const char* kEndDoneVariable = "VELOCORE_DIAGNOSTIC_END_DONE";
// The end of the process gives an output that takes nothing 5 s; the writer thread's waits for room count somewhat
// less than the time they take on a busy machine.
constexpr auto kLongerThanTheExitBound = 9s;
// The longest the end of the process (a normal end, a failed assertion) may take from the moment it begins, and a
// crash: their bounds.
constexpr auto kEndBound = 5s;
constexpr auto kCrashBound = 2s;
// When the end stops writing the queue, from the moment it begins, when the output refused no bytes before it: the rest
// of its bound is kept for its last note.
constexpr auto kEndCutsTheQueue = kEndBound - 500ms;
// What a test allows beyond a bound, once the time the child's threads waited for a core is taken off (see
// ExpectTookLessThan): the hand-over between the threads that act on it (the one that takes a signal, the end's once
// the writer thread is done) and, after a crash, the kernel's end of the process.
constexpr auto kEndSlack = 500ms;
// For the role that ends after its output refused bytes for a while: how long the reader reads nothing at first, the
// line after which it reads nothing for a while again, and the lines written at the end, which the role writes
// kRefusingFor + kBeforeTheEnd after its first ones.
constexpr auto kRefusingFor = 3500ms;
constexpr std::string_view kCaughtUp = "caught up";
constexpr auto kBeforeTheEnd = 1s;
constexpr int kLinesAtTheEnd = 6000;

// The status of the role that ends with quick_exit, as a host whose server did not stop does.
constexpr int kQuickExitStatus = 3;

// For ThreadSanitizer's options of a child whose end is timed: it pauses at exit otherwise.
constexpr std::string_view kNoPauseAtExit = "atexit_sleep_ms=0";

// `environment` with `options` added to each of the sanitizer option `variables` this process has (or sets).
std::vector<std::string> SanitizerOptions(std::vector<std::string> environment,
                                          std::initializer_list<const char*> variables,
                                          std::string_view options) {
    for (const char* variable : variables) {
        std::string setting(variable);
        setting += '=';
        if (const char* inherited = std::getenv(variable)) {
            setting += inherited;
            setting += ':';
        }
        setting += options;
        environment.push_back(setting);
    }
    return environment;
}

void WriteTime(const char* variable = kTimeVariable) {
    if (const char* path = std::getenv(variable)) {
        std::ofstream(path) << Clock::now().time_since_epoch().count();
    }
}

// Registered before any other constructor of the program runs, the library's among them: the handler then runs after
// every exit handler, the writer's own too, whether it was registered when the library was loaded or with the first
// line; at exit and at quick_exit alike.
[[gnu::constructor(101)]] void RecordWhenTheEndIsDone() {
    if (std::getenv(kEndDoneVariable) != nullptr) {
        std::atexit([] { WriteTime(kEndDoneVariable); });
        std::at_quick_exit([] { WriteTime(kEndDoneVariable); });
    }
}

// The time a role wrote with WriteTime into `path`; 0 when none.
Clock::time_point ReadTime(const std::filesystem::path& path) {
    Clock::rep ticks = 0;
    std::ifstream(path) >> ticks;
    return Clock::time_point(Clock::duration(ticks));
}

// When the end of the process was done with the output in `child`, which was given kEndDoneVariable as `path`: when
// the writer's end was done, or, for a child that did not exit, when it was last seen running.
Clock::time_point EndDone(const std::filesystem::path& path, const TestSupport::StartedProgram& child) {
    const Clock::time_point done = ReadTime(path);
    return done != Clock::time_point() ? done : child.LastSeenRunning();
}

// Checks that a child took less than `bound` from `from` to `to`, less the time its threads (but those in `except`,
// which keep cores busy for a role) waited for a core meanwhile: the bound is the writer's, which a busy machine, that
// leaves the child's threads waiting, does not break. A failure gives the figures.
void ExpectTookLessThan(const ThreadRunDelays& delays,
                        Clock::time_point from,
                        Clock::time_point to,
                        Clock::duration bound,
                        const std::set<pid_t>& except = {}) {
    const auto milliseconds = [](Clock::duration duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    };
    const Clock::duration waited = delays.Between(from, to, except);
    EXPECT_LT(to - from - waited, bound) << "took " << milliseconds(to - from) << " ms, of which its threads waited "
                                         << milliseconds(waited) << " ms for a core; bound " << milliseconds(bound)
                                         << " ms";
}

// For the role that leaves text in stdout's buffer with nothing queued: the text, a line shorter than the buffer.
constexpr const char* kLeftInStdoutsBuffer = "exit, nothing queued, text left in stdout's buffer";

std::string LeftInTheBuffer() {
    return "left in the buffer " + std::string(1000, '.');
}

// Roles that never write a line: the writer thread never starts, and the end has nothing of its own to write.
constexpr const char* kNothingLoggedTextLeft = "exit, nothing ever logged, text left in stdout's buffer";
constexpr const char* kNothingLoggedPrintfBlocked = "exit, nothing ever logged, another thread blocked in printf";
// Roles whose end gives the output up: lines are queued, and the output is then filled to its last byte, so that it
// takes not even the end's note.
constexpr const char* kGivenUpTextLeft = "exit, lines queued, output filled, text left in stdout's buffer";
constexpr const char* kGivenUpPrintfBlocked = "exit, lines queued, output filled, another thread blocked in printf";

// The role whose lines after the end go out at once, to a terminal that takes only part of the first of them in the
// moment such a line waits for the output: a line first, then, after the end, a line far longer than that and short
// lines, all flood lines (the long one thread 1's).
constexpr const char* kLinesAfterTheEnd = "lines after the end, the first one too long for the terminal";
constexpr int kShortLinesAfterTheEnd = 2;
constexpr int kLongLineAfterTheEndBytes = 1 << 20;

std::string BurstLine(int i) {
    return "burst " + std::to_string(i) + " " + std::string(90, '.');
}

// A flood of lines from several threads, then an end of the process, for the role "flood, then end": each thread
// writes its lines, some alone and some in texts of several lines, and once all have, the process ends as mEnd says.
// With mFirstLines, thread 0's first lines are queued first, as one text, and the others once the test has read the
// first bytes of that text (and so the writer thread is writing it): they wait behind it.
struct Flood {
    int mThreads = 1;
    int mLines = 0;   // per thread
    int mBytes = 0;   // per line, its line end left out
    int mGroup = 1;   // the most lines a text holds
    std::string mEnd; // "exit", "assert" or "SIGTERM" (the process ends by exit once it has taken the signal)
    unsigned mSeed = 0;
    int mFirstLines = 0;
};
constexpr const char* kFloodVariable = "VELOCORE_DIAGNOSTIC_FLOOD";
// A file the test makes once it has read the first bytes of the flood's first text.
constexpr const char* kGoVariable = "VELOCORE_DIAGNOSTIC_GO";
constexpr std::string_view kFloodAssert = "Assert: the flood's end [ a.cpp:1: void f() ]";
// The threads that go on printing while the process ends.
constexpr int kPrintingThreads = 4;

std::string FloodSetting(const Flood& flood) {
    return std::to_string(flood.mThreads) + " " + std::to_string(flood.mLines) + " " + std::to_string(flood.mBytes) +
           " " + std::to_string(flood.mGroup) + " " + flood.mEnd + " " + std::to_string(flood.mSeed) + " " +
           std::to_string(flood.mFirstLines);
}

Flood ParseFlood(const char* setting) {
    Flood flood;
    std::istringstream(setting) >> flood.mThreads >> flood.mLines >> flood.mBytes >> flood.mGroup >> flood.mEnd >>
        flood.mSeed >> flood.mFirstLines;
    return flood;
}

// Line `i` of thread `t`: "t i " and dots, `bytes` in all.
std::string FloodLine(int t, int i, int bytes) {
    std::string line = std::to_string(t) + " " + std::to_string(i) + " ";
    line.resize(std::max<size_t>(line.size(), static_cast<size_t>(bytes)), '.');
    return line;
}

// Floods as `flood` says, then ends the process.
[[noreturn]] void FloodThenEnd(const Flood& flood) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // Blocked in every thread, taken by sigwait below, as velocore_host takes it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (flood.mFirstLines > 0) {
        std::string first;
        for (int i = 0; i < flood.mFirstLines; ++i) {
            first += FloodLine(0, i, flood.mBytes) + "\n";
        }
        DiagnosticLineWriter::WriteLines(first);
        const Clock::time_point giveUp = Clock::now() + kEndsWithin;
        while (!std::filesystem::exists(std::getenv(kGoVariable)) && Clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
    }
    std::barrier start(flood.mThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < flood.mThreads; ++t) {
        threads.emplace_back([&, t] {
            // The texts are made beforehand, so that even a slow build on a busy machine floods at once.
            std::minstd_rand random(flood.mSeed * 100 + static_cast<unsigned>(t));
            std::vector<std::string> texts;
            for (int i = t == 0 ? flood.mFirstLines : 0; i < flood.mLines;) {
                const int count =
                    std::min(flood.mLines - i, 1 + static_cast<int>(random() % static_cast<unsigned>(flood.mGroup)));
                std::string& text = texts.emplace_back();
                for (int k = 0; k < count; ++k) {
                    text += FloodLine(t, i + k, flood.mBytes);
                    text += '\n';
                }
                i += count;
            }
            start.arrive_and_wait();
            for (std::string& text : texts) {
                if (text.find('\n') + 1 == text.size()) {
                    text.pop_back();
                    DiagnosticLineWriter::WriteLine(text);
                } else {
                    DiagnosticLineWriter::WriteLines(text);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    WriteTime();
    if (flood.mEnd == "SIGTERM") {
        int signal = 0;
        sigwait(&stop, &signal);
    } else if (flood.mEnd == "assert") {
        Tervan::AssertFailed("the flood's end", std::nullopt, "void f()", "a.cpp", 1);
    }
    std::exit(0);
}

// Threads that go on printing while the process ends, into a file, faster than it is written: the queue never
// empties. A handler registered before the writer's own (which the first line registers) runs after it: its line comes
// once the writer thread has ended.
[[noreturn]] void EndWhileThreadsGoOnPrinting() {
    std::atexit([] { DiagnosticLineWriter::WriteLine("after the end"); });
    static std::atomic<pid_t> printing[kPrintingThreads] = {};
    for (int t = 0; t < kPrintingThreads; ++t) {
        std::thread([t] {
            printing[t] = gettid();
            std::string text;
            for (int i = 0; i < 500; ++i) {
                text += FloodLine(t, 0, 100) + "\n";
            }
            for (;;) {
                DiagnosticLineWriter::WriteLines(text);
            }
        }).detach();
    }
    std::this_thread::sleep_for(50ms);
    if (const char* path = std::getenv(kBusyThreadsVariable)) {
        std::ofstream busy(path);
        for (const std::atomic<pid_t>& thread : printing) {
            while (thread.load() == 0) {
                std::this_thread::sleep_for(1ms);
            }
            busy << thread.load() << "\n";
        }
    }
    DiagnosticLineWriter::WriteLine("the last line before the end");
    WriteTime();
    std::exit(0);
}

TEST(DiagnosticLineWriterProcess, QueuesLinesThenEnds) {
    const char* role = std::getenv(kRoleVariable);
    if (role == nullptr) {
        GTEST_SKIP() << "the body of a whole-process test";
    }
    // The test program's own text is out before the lines fill the output: a sanitizer's abort flushes stdout.
    std::fflush(stdout);
    if (std::string(role) == "output gone") {
        // As velocore_host does: a write to a pipe nobody reads fails with EPIPE instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        DiagnosticLineWriter::WriteLine("before");
        DiagnosticLineWriter::Drain();
        const int output = dup(STDOUT_FILENO);
        int gone[2];
        if (pipe(gone) != 0) {
            std::exit(1);
        }
        close(gone[0]);
        dup2(gone[1], STDOUT_FILENO);
        close(gone[1]);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kGoneLines; ++i) {
            DiagnosticLineWriter::WriteLine("gone " + std::to_string(i));
        }
        DiagnosticLineWriter::Drain();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // The output comes back: the note counts every line it did not take.
        dup2(output, STDOUT_FILENO);
        DiagnosticLineWriter::WriteLine("after");
        DiagnosticLineWriter::WriteLine("took " + std::to_string(took.count()) + " ms");
        DiagnosticLineWriter::Drain();
        std::exit(0);
    }
    if (std::string(role) == "burst") {
        for (int i = 0; i < kBurstLines; ++i) {
            DiagnosticLineWriter::WriteLine(BurstLine(i));
        }
        DiagnosticLineWriter::Drain();
        std::exit(0);
    }
    if (std::string(role) == "flood, then end") {
        FloodThenEnd(ParseFlood(std::getenv(kFloodVariable)));
    }
    if (std::string(role) == "end while threads go on printing") {
        EndWhileThreadsGoOnPrinting();
    }
    if (std::string(role) == "exit after the output refused bytes for a while, then took them all") {
        // The output takes nothing more: it refuses this line for kRefusingFor, then takes it in one write, after
        // which the writer thread has nothing to write and does not wait for the output again before the end. So the
        // end finds the time the output refused bytes as that write left it, whatever the machine's speed.
        FillStandardOutput();
        DiagnosticLineWriter::WriteLine(std::string(kCaughtUp));
        std::this_thread::sleep_for(kRefusingFor + kBeforeTheEnd);
        // One text, queued just before the end: the writer thread has no time to wait for the output before it.
        std::string atTheEnd;
        for (int i = 0; i < kLinesAtTheEnd; ++i) {
            atTheEnd += BurstLine(i) + "\n";
        }
        WriteTime();
        DiagnosticLineWriter::WriteLines(atTheEnd);
        std::exit(0);
    }
    if (std::string(role) == "long burst, timed") {
        for (int i = 0; i < kLongBurstLines; ++i) {
            DiagnosticLineWriter::WriteLine(BurstLine(i));
        }
        WriteTime();
        std::exit(0);
    }
    if (std::string(role) == kNothingLoggedTextLeft || std::string(role) == kNothingLoggedPrintfBlocked) {
        FillStandardOutput();
        if (std::string(role) == kNothingLoggedPrintfBlocked) {
            BlockAThreadInPrintf();
        } else {
            std::printf("%s\n", LeftInTheBuffer().c_str());
        }
        WriteTime();
        std::exit(0);
    }
    if (std::string(role) == kLinesAfterTheEnd) {
        // Registered before the writer's own end, which the first line registers, and so run after it.
        std::atexit([] {
            DiagnosticLineWriter::WriteLine(FloodLine(1, 0, kLongLineAfterTheEndBytes));
            for (int i = 1; i <= kShortLinesAfterTheEnd; ++i) {
                DiagnosticLineWriter::WriteLine(FloodLine(0, i, 100));
            }
        });
        DiagnosticLineWriter::WriteLine(FloodLine(0, 0, 100));
        std::exit(0);
    }
    if (std::string(role) == kLeftInStdoutsBuffer) {
        // Nothing is queued when the process ends, the output takes nothing more, and the runtime's flush of stdout at
        // the end has text to write to it.
        DiagnosticLineWriter::WriteLine("written");
        DiagnosticLineWriter::Drain();
        FillStandardOutput();
        std::printf("%s\n", LeftInTheBuffer().c_str());
        WriteTime();
        std::exit(0);
    }
    for (int i = 0; i < kQueuedLines; ++i) {
        TERVAN_LOG("queued " + std::to_string(i));
    }
    if (std::string(role) == kGivenUpTextLeft || std::string(role) == kGivenUpPrintfBlocked) {
        FillStandardOutput();
        if (std::string(role) == kGivenUpPrintfBlocked) {
            BlockAThreadInPrintf();
        } else {
            std::printf("%s\n", LeftInTheBuffer().c_str());
        }
    }
    WriteTime();
    if (std::string(role) == "assert") {
        Tervan::AssertFailed("x", std::nullopt, "void f()", "a.cpp", 1);
    }
    if (std::string(role) == "quick_exit") {
        std::quick_exit(kQuickExitStatus);
    }
    if (std::string(role) == "exit, text left in stdout's buffer") {
        // Written by the runtime's flush at the end, after the writer's end has given up on the output: more than the
        // room a full pipe may have left in its last page.
        std::printf("left in the buffer %s\n", std::string(1000, '.').c_str());
    }
    if (std::string(role) == "exit after the output refused bytes for the whole bound") {
        // Far longer than the bound of the end of the process: the output is known to be stuck when it comes.
        std::this_thread::sleep_for(kLongerThanTheExitBound);
        WriteTime();
    }
    std::exit(0);
}

TEST(DiagnosticLineWriterProcessTest, TheEndOfTheProcessWritesTheQueuedLinesFirst) {
    struct Case {
        std::string_view mRole;
        bool mExited;
        int mExitCode;
    };
    const Case cases[] = {{"exit", true, 0}, {"quick_exit", true, kQuickExitStatus}, {"assert", false, 0}};
    for (const auto& [role, exited, exitCode] : cases) {
        SCOPED_TRACE(role);
        const auto result =
            TestSupport::RunProgram(RoleArguments("QueuesLinesThenEnds"), {Setting(kRoleVariable, role)});
        EXPECT_EQ(result.mExited, exited);
        EXPECT_EQ(result.mExitCode, exitCode);
        std::vector<std::string> ours;
        for (const std::string& line : OutputLines(result.mOutput)) {
            if (line.starts_with("queued ") || line.starts_with("Assert: ")) {
                ours.push_back(line);
            }
        }
        ASSERT_EQ(ours.size(), static_cast<size_t>(kQueuedLines) + (role == "assert" ? 1 : 0)) << result.mOutput;
        for (int i = 0; i < kQueuedLines; ++i) {
            ASSERT_TRUE(ours[i].starts_with("queued " + std::to_string(i) + " [ ")) << ours[i];
        }
        if (role == "assert") {
            EXPECT_EQ(ours.back(), "Assert: x [ a.cpp:1: void f() ]");
        }
    }
}

// A pipe whose reader never reads: the child's lines fill it, and its writer thread then waits in a write for good.
class UnreadPipe {
public:
    UnreadPipe() {
        if (pipe2(mFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    ~UnreadPipe() {
        close(mFds[0]);
        close(mFds[1]);
    }
    UnreadPipe(const UnreadPipe&) = delete;
    UnreadPipe& operator=(const UnreadPipe&) = delete;

    int Output() const { return mFds[1]; }
    // What the pipe holds, once its writer has ended.
    std::string TakeWhatItHolds() const {
        fcntl(mFds[0], F_SETFL, fcntl(mFds[0], F_GETFL) | O_NONBLOCK);
        std::string text;
        char buffer[4096];
        for (ssize_t count; (count = read(mFds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(count));
        }
        return text;
    }

private:
    int mFds[2];
};

// The end of the process, normal or by a failed assertion, waits for an output that takes nothing only for a bounded
// time, and nothing in the runtime's end waits for it afterwards: not when no line was ever written either, nor when
// another thread holds stdout's lock in a write that never returns, nor when the end gave the output up with lines
// queued.
TEST(DiagnosticLineWriterProcessTest, TheProcessEndsWhileNobodyReadsItsOutput) {
    Watchdog watchdog(180s);
    struct Case {
        std::string_view mRole;
        bool mExited;
        int mSignal;
    };
    const Case cases[] = {
        {"exit", true, 0},
        {"quick_exit", true, 0},
        {"assert", false, SIGABRT},
        {"exit, text left in stdout's buffer", true, 0},
        {kLeftInStdoutsBuffer, true, 0},
        {kNothingLoggedTextLeft, true, 0},
        {kNothingLoggedPrintfBlocked, true, 0},
        {kGivenUpTextLeft, true, 0},
        {kGivenUpPrintfBlocked, true, 0},
    };
    RunSideBySide(cases, [](const Case& test) {
        SCOPED_TRACE(test.mRole);
        TestSupport::TempDirectory directory;
        const auto timeFile = directory / "end time";
        const auto endDoneFile = directory / "end done";
        UnreadPipe output;
        // The writer thread left on the output is no fault; reporting it would take a while of the end measured.
        TestSupport::StartedProgram child(
            RoleArguments("QueuesLinesThenEnds"),
            SanitizerOptions({Setting(kRoleVariable, test.mRole), Setting(kTimeVariable, timeFile.string()),
                              Setting(kEndDoneVariable, endDoneFile.string())},
                             {"TSAN_OPTIONS"}, std::string(kNoPauseAtExit) + ":report_thread_leaks=0"),
            output.Output());
        const ThreadRunDelays delays(child.Pid());
        ASSERT_TRUE(child.WaitFor(kEndsWithin)) << "still running";
        EXPECT_EQ(child.Result().mExited, test.mExited);
        EXPECT_EQ(child.Result().mSignal, test.mSignal);
        const Clock::time_point ending = ReadTime(timeFile);
        ASSERT_NE(ending, Clock::time_point());
        ExpectTookLessThan(delays, ending, EndDone(endDoneFile, child), kEndBound + kEndSlack);
    });
}

// An output that has refused bytes for the whole bound of the end of the process before it comes gets no wait, but
// its last note all the same: the pipe the writer thread filled keeps room for it, so every line queued is read or
// counted. Several processes side by side: an end that does not leave the writer thread its moment for the note
// loses the note in most of them.
TEST(DiagnosticLineWriterProcessTest, TheEndSkipsAnOutputKnownToBeStuckAndStillWritesItsNote) {
    Watchdog watchdog(180s);
    const int processes[] = {0, 1, 2, 3};
    RunSideBySide(processes, [](int process) {
        SCOPED_TRACE(process);
        TestSupport::TempDirectory directory;
        const auto timeFile = directory / "end time";
        const auto endDoneFile = directory / "end done";
        UnreadPipe output;
        // The writer thread left on the stuck output is no fault; reporting it would take a while of the end measured.
        TestSupport::StartedProgram child(
            RoleArguments("QueuesLinesThenEnds"),
            SanitizerOptions(
                {Setting(kRoleVariable, "exit after the output refused bytes for the whole bound"),
                 Setting(kTimeVariable, timeFile.string()), Setting(kEndDoneVariable, endDoneFile.string())},
                {"TSAN_OPTIONS"}, std::string(kNoPauseAtExit) + ":report_thread_leaks=0"),
            output.Output());
        const ThreadRunDelays delays(child.Pid());
        ASSERT_TRUE(child.WaitFor(kEndsWithin + kLongerThanTheExitBound)) << "still running";
        EXPECT_TRUE(child.Result().mExited);
        const Clock::time_point ending = ReadTime(timeFile);
        ASSERT_NE(ending, Clock::time_point());
        // Not the 5 s of an output not known to be stuck.
        ExpectTookLessThan(delays, ending, EndDone(endDoneFile, child), 2500ms);

        // The queued lines the pipe took, whole and in order, then the note that counts the others.
        constexpr std::string_view kNote = "diagnostic output fell behind: ";
        const std::string text = output.TakeWhatItHolds();
        std::vector<std::string> ours;
        for (const std::string& line : OutputLines(text)) {
            if (line.starts_with("queued ") || line.starts_with(kNote)) {
                ours.push_back(line);
            }
        }
        ASSERT_FALSE(ours.empty()) << text;
        const std::string& note = ours.back();
        ASSERT_TRUE(note.starts_with(kNote) && note.ends_with(" lines dropped")) << "no note at the end:\n" << text;
        const size_t read = ours.size() - 1;
        for (size_t i = 0; i < read; ++i) {
            ASSERT_TRUE(ours[i].starts_with("queued " + std::to_string(i) + " [ ")) << ours[i];
        }
        EXPECT_GT(read, 0u);
        EXPECT_EQ(read + std::stoull(note.substr(kNote.size())), static_cast<size_t>(kQueuedLines)) << note;
    });
}

// Lines that an output that is gone (a pipe whose reader closed it) does not take are dropped at once, not after a
// wait each, and counted: an output that comes back is told how many it missed.
TEST(DiagnosticLineWriterProcessTest, AnOutputThatIsGoneLosesLinesWithoutAWaitAndIsToldHowMany) {
    const auto result =
        TestSupport::RunProgram(RoleArguments("QueuesLinesThenEnds"), {Setting(kRoleVariable, "output gone")});
    EXPECT_TRUE(result.mExited) << result.mOutput;
    std::vector<std::string> ours;
    std::string took;
    for (const std::string& line : OutputLines(result.mOutput)) {
        if (line.starts_with("took ")) {
            took = line;
        } else if (!line.starts_with("Running main()")) {
            ours.push_back(line);
        }
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"before", "diagnostic output fell behind: 10000 lines dropped", "after"}));
    // A wait of kStuckOutputTimeout per line would take minutes.
    ASSERT_FALSE(took.empty()) << result.mOutput;
    EXPECT_LT(std::stoi(took.substr(5)), 20000) << took;
}

// When a reader had read how much.
using ReadTimeline = std::vector<std::pair<Clock::time_point, size_t>>;

constexpr double kFullSpeed = 1e12;

// How often a reader that keeps up with nothing reads a page: far more often than the end of the process's bound, so
// that the output never refuses bytes for that long, however long the writing takes.
constexpr auto kTricklePeriod = 500ms;

// How a reader of a pipe reads: while mTrickleUntil (when given) has not come true, a page every kTricklePeriod; then
// nothing for mStall, then at about mBytesPerSecond; once it has read mSwitchAfter, or once mSwitchOnce comes true
// (whichever is given), nothing for mThenStall, then at about mThenBytesPerSecond. The pace counts from where it began,
// so a reader held up on a busy machine catches up, by mMostAhead at most: a reader that found nothing to read for a
// while does not read the next bytes at once. mOnRead, when given, is told of what was read so far after each read.
struct ReaderPace {
    Clock::duration mStall{};
    double mBytesPerSecond = 0;
    std::string mSwitchAfter;
    Clock::duration mThenStall{};
    double mThenBytesPerSecond = 0;
    double mMostAhead = kFullSpeed;
    std::function<bool()> mTrickleUntil;
    std::function<void(const std::string&)> mOnRead;
    // When given: once it comes true (the child has ended), the rest is read at once.
    std::function<bool()> mFullSpeedOnce;
    std::function<bool()> mSwitchOnce;
};

// Reads `fd` to its end at `pace`, in reads of at most 4 KiB, into room for `expectedBytes` made beforehand: growing
// the text while reading would stop the reader (and so the output) for a while. Keeps in `timeline`, if given, when
// each read ended and what was read by then.
std::string ReadPaced(int fd, const ReaderPace& pace, size_t expectedBytes, ReadTimeline* timeline = nullptr) {
    std::string text;
    text.reserve(expectedBytes);
    char buffer[4096];
    const auto took = [&](ssize_t count) {
        text.append(buffer, static_cast<size_t>(count));
        if (timeline != nullptr) {
            timeline->emplace_back(Clock::now(), text.size());
        }
        if (pace.mOnRead) {
            pace.mOnRead(text);
        }
    };
    if (pace.mTrickleUntil) {
        const Clock::time_point giveUp = Clock::now() + kEndsWithin;
        Clock::time_point next = Clock::now();
        while (!pace.mTrickleUntil() && Clock::now() < giveUp) {
            if (Clock::now() < next) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            next = Clock::now() + kTricklePeriod;
            pollfd input{fd, POLLIN, 0};
            if (poll(&input, 1, 0) == 1) {
                const ssize_t count = read(fd, buffer, sizeof buffer);
                if (count <= 0) {
                    return text;
                }
                took(count);
            }
        }
    }
    std::this_thread::sleep_for(pace.mStall);
    Clock::time_point start = Clock::now();
    double bytesPerSecond = pace.mBytesPerSecond;
    bool switched = false;
    bool childEnded = false;
    size_t readBefore = 0; // what was read before the pace last changed
    for (;;) {
        if (pace.mFullSpeedOnce && !childEnded && pace.mFullSpeedOnce()) {
            childEnded = true;
            bytesPerSecond = kFullSpeed;
        }
        double due = static_cast<double>(readBefore) +
                     bytesPerSecond * std::chrono::duration<double>(Clock::now() - start).count();
        if (due > static_cast<double>(text.size()) + pace.mMostAhead) {
            // What it could have read meanwhile is not made up for beyond that.
            readBefore = text.size();
            start = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(pace.mMostAhead / bytesPerSecond));
            due = static_cast<double>(text.size()) + pace.mMostAhead;
        }
        if (static_cast<double>(text.size()) >= due) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const size_t most = static_cast<size_t>(std::min(due - static_cast<double>(text.size()) + 1, 4096.0));
        const ssize_t count = read(fd, buffer, std::min(sizeof buffer, most));
        if (count <= 0) {
            return text;
        }
        took(count);
        const size_t searchFrom =
            text.size() - std::min(text.size(), static_cast<size_t>(count) + pace.mSwitchAfter.size());
        const bool switchNow =
            (!pace.mSwitchAfter.empty() && text.find(pace.mSwitchAfter, searchFrom) != std::string::npos) ||
            (pace.mSwitchOnce && pace.mSwitchOnce());
        // Not once the child has ended: the rest is then read at once.
        if (!switched && switchNow && !childEnded) {
            switched = true;
            bytesPerSecond = pace.mThenBytesPerSecond;
            std::this_thread::sleep_for(pace.mThenStall);
            readBefore = text.size();
            start = Clock::now();
        }
    }
}

std::string ReadAtAPace(int fd, double bytesPerSecond, size_t expectedBytes, ReadTimeline* timeline = nullptr) {
    return ReadPaced(fd, ReaderPace{.mBytesPerSecond = bytesPerSecond}, expectedBytes, timeline);
}

// A child's standard output that this process reads: a pipe, or a terminal, which takes part of a line where it has
// room.
class ChildOutput {
public:
    // `pipeBytes`: the size of a pipe, when not the system's default.
    explicit ChildOutput(bool terminal, int pipeBytes = 0) {
        if (terminal) {
            mTerminal.emplace();
        } else if (pipe2(mPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        } else if (pipeBytes > 0 && fcntl(mPipe[1], F_SETPIPE_SZ, pipeBytes) != pipeBytes) {
            throw std::runtime_error("F_SETPIPE_SZ failed");
        }
    }
    ~ChildOutput() {
        for (const int fd : mPipe) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    int ForChild() const { return mTerminal ? mTerminal->Terminal() : mPipe[1]; }
    int Reader() const { return mTerminal ? mTerminal->Reader() : mPipe[0]; }
    // Once the child has its end: reads then come to an end when the child's is closed.
    void ChildStarted() {
        if (mTerminal) {
            mTerminal->CloseTerminal();
        } else {
            close(mPipe[1]);
            mPipe[1] = -1;
        }
    }

private:
    std::optional<TestSupport::PseudoTerminal> mTerminal;
    int mPipe[2] = {-1, -1};
};

// Waits for `child` to end, ending it if it has not within kEndsWithin, then for its `reader`: whether it ended.
// `childEnded`, when given, is set once the child has ended.
bool WaitForChildAndReader(TestSupport::StartedProgram& child,
                           std::thread& reader,
                           std::atomic<bool>* childEnded = nullptr) {
    const bool ended = child.WaitFor(kEndsWithin);
    if (!ended) {
        kill(child.Pid(), SIGKILL);
    }
    if (childEnded != nullptr) {
        *childEnded = true;
    }
    reader.join();
    return ended;
}

// The runtime's flush of stdout at the end writes what other code left in its buffer to an output that takes it, as
// it would without the writer, after the writer's lines.
TEST(DiagnosticLineWriterProcessTest, TextLeftInStdoutsBufferReachesAnOutputThatTakesIt) {
    Watchdog watchdog(120s);
    TestSupport::TempDirectory directory;
    const auto timeFile = directory / "end time";
    ChildOutput output(false);
    TestSupport::StartedProgram child(
        RoleArguments("QueuesLinesThenEnds"),
        SanitizerOptions({Setting(kRoleVariable, kLeftInStdoutsBuffer), Setting(kTimeVariable, timeFile.string())},
                         {"TSAN_OPTIONS"}, kNoPauseAtExit),
        output.ForChild());
    output.ChildStarted();
    std::string text;
    std::thread reader([&] {
        // Nothing until the end has begun, with the output full.
        const Clock::time_point giveUp = Clock::now() + kEndsWithin;
        while (ReadTime(timeFile) == Clock::time_point() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        text = ReadAtAPace(output.Reader(), kFullSpeed, 1 << 20);
    });
    ASSERT_TRUE(WaitForChildAndReader(child, reader)) << "still running";
    EXPECT_TRUE(child.Result().mExited);
    std::vector<std::string> lines;
    for (const std::string& line : OutputLines(text)) {
        if (!line.empty() && !line.starts_with("Running main()")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"written", LeftInTheBuffer()}));
}

// A pipe read at 800 KB/s takes a 64-KiB piece in about 80 ms, longer than a writing thread waits for an output that
// takes nothing: each byte it takes counts, and none of the burst is dropped.
TEST(DiagnosticLineWriterProcessTest, ABurstReachesAPipeReadAtAbout800KilobytesPerSecondWhole) {
    Watchdog watchdog(180s);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string text;
    {
        TestSupport::StartedProgram child(RoleArguments("QueuesLinesThenEnds"), {Setting(kRoleVariable, "burst")},
                                          fds[1]);
        close(fds[1]);
        text = ReadAtAPace(fds[0], 800e3, 2 * kBurstLines * BurstLine(kBurstLines).size());
        close(fds[0]);
        ASSERT_TRUE(child.WaitFor(kEndsWithin));
        EXPECT_TRUE(child.Result().mExited);
    }
    int next = 0;
    for (const std::string& line : OutputLines(text)) {
        EXPECT_FALSE(line.starts_with("diagnostic output fell behind: ")) << line;
        if (line.starts_with("burst ")) {
            ASSERT_EQ(line, BurstLine(next));
            ++next;
        }
    }
    EXPECT_EQ(next, kBurstLines);
}

// A pipe read at 100 KB/s takes a burst of 3 MB in 30 s: the thread that writes the burst never waits for it, since
// the queue holds the burst whole; what the reader gets is the burst's first lines, in order.
TEST(DiagnosticLineWriterProcessTest, ABurstIntoAPipeReadAt100KilobytesPerSecondHoldsTheWritingThreadUpNot) {
    Watchdog watchdog(180s);
    TestSupport::TempDirectory directory;
    const auto timeFile = directory / "burst written";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string text;
    ReadTimeline timeline;
    {
        TestSupport::StartedProgram child(
            RoleArguments("QueuesLinesThenEnds"),
            {Setting(kRoleVariable, "long burst, timed"), Setting(kTimeVariable, timeFile.string())}, fds[1]);
        close(fds[1]);
        // To its end: the child's, which gives the lines still queued its bound and then ends.
        text = ReadAtAPace(fds[0], 100e3, 2 * kLongBurstLines * BurstLine(kLongBurstLines).size(), &timeline);
        close(fds[0]);
        ASSERT_TRUE(child.WaitFor(kEndsWithin));
        EXPECT_TRUE(child.Result().mExited);
    }
    const Clock::time_point written = ReadTime(timeFile);
    ASSERT_NE(written, Clock::time_point());
    size_t readByThen = 0;
    for (const auto& [when, bytes] : timeline) {
        if (when <= written) {
            readByThen = bytes;
        }
    }
    // A writing thread that waited for the reader would have finished only once all of the burst but what the pipe
    // holds (64 KiB) was read; one that did not wait finished while the reader had taken far less, unless queuing
    // 30,000 lines took as long as reading 3 MB at 100 KB/s.
    EXPECT_LT(readByThen, kLongBurstLines * (BurstLine(kLongBurstLines).size() + 1) - (256 << 10));
    int next = 0;
    for (const std::string& line : OutputLines(text)) {
        if (line.starts_with("burst ")) {
            ASSERT_EQ(line, BurstLine(next));
            ++next;
        }
    }
    EXPECT_GT(next, 0);
}

// What a reader of a flood's output got: the flood's lines it read, the lines the notes of dropped lines count, and
// what breaks the rules: a line out of its thread's order, torn or unknown, or after the failed assertion's. Where
// `cutLines` allows it, the first part of a line, ended by a line end just before a note (which counts it), is no
// fault: the output took nothing more of it while the end could wait.
struct FloodAccount {
    uint64_t mRead = 0;
    uint64_t mNoted = 0;
    uint64_t mCut = 0;                // lines of which only the first part came, before a note
    std::vector<bool> mNotesAfterCut; // for each note, in order: whether a line cut short came just before it
    bool mAsserted = false;           // the failed assertion's line came
    std::vector<std::string> mFaults;
};

// Line `i` of thread `t` of a flood of `threads` threads is lineOf(t, i).
FloodAccount Account(const std::string& text,
                     int threads,
                     const std::function<std::string(int, int)>& lineOf,
                     bool cutLines = false) {
    FloodAccount account;
    std::vector<int> next(static_cast<size_t>(threads), 0);
    // The test program's own lines stand before the flood's.
    bool ours = false;
    constexpr std::string_view kNote = "diagnostic output fell behind: ";
    std::string cut; // a line that may be the first part of one, until the next line tells
    const auto torn = [&](const std::string& line) {
        account.mFaults.push_back("torn or unknown: " + line.substr(0, 80));
    };
    for (const std::string& line : OutputLines(text)) {
        const bool note = line.starts_with(kNote) && line.ends_with(" lines dropped");
        if (note) {
            account.mNotesAfterCut.push_back(!cut.empty());
        }
        if (!cut.empty()) {
            if (note) {
                ++account.mCut;
            } else {
                torn(cut);
            }
            cut.clear();
        }
        if (account.mAsserted) {
            account.mFaults.push_back("after the assertion's line: " + line.substr(0, 80));
            continue;
        }
        if (note) {
            account.mNoted += std::stoull(line.substr(kNote.size()));
            ours = true;
            continue;
        }
        if (line == kFloodAssert) {
            account.mAsserted = true;
            continue;
        }
        int t = -1;
        int i = -1;
        if (std::sscanf(line.c_str(), "%d %d ", &t, &i) == 2 && t >= 0 && t < threads && line == lineOf(t, i)) {
            if (i < next[static_cast<size_t>(t)]) {
                account.mFaults.push_back("out of order: " + line.substr(0, 80));
            }
            next[static_cast<size_t>(t)] = i + 1;
            ++account.mRead;
            ours = true;
            continue;
        }
        if (cutLines && std::sscanf(line.c_str(), "%d %d ", &t, &i) == 2 && t >= 0 && t < threads &&
            lineOf(t, i).starts_with(line)) {
            cut = line;
        } else if (ours) {
            torn(line);
        }
    }
    if (!cut.empty()) {
        torn(cut);
    }
    if (!text.empty() && text.back() != '\n') {
        account.mFaults.push_back("a last line without its line end");
    }
    return account;
}

// Checks that `account` breaks no rule, and that every one of the `printed` lines was read or noted.
void ExpectEveryLineReadOrNoted(const FloodAccount& account, uint64_t printed) {
    EXPECT_EQ(std::vector<std::string>(account.mFaults.begin(),
                                       account.mFaults.begin() + std::min<ptrdiff_t>(5, account.mFaults.size())),
              std::vector<std::string>());
    EXPECT_EQ(account.mRead + account.mNoted, printed) << account.mRead << " read, " << account.mNoted << " noted";
}

// How many floods run side by side.
constexpr size_t kFloodsTogether = 2;

// Every line a flood printed is read or counted by a note of dropped lines, at the end of the process too, and the
// end keeps its bound whatever the reader does: what the end cannot write of the queue within it is counted, with the
// lines dropped before, by one last note that it writes in time, and a failed assertion's own line follows that note.
// The reader reads nothing for a while, then at its pace; in the first cases it keeps up with nothing until the flood
// is printed, reading a page now and then, so that the output is never known to be stuck when the end comes (an
// output that has refused bytes for the whole bound gets no wait, and then no note), however long the printing takes.
TEST(DiagnosticLineWriterProcessTest, EveryLineOfAFloodIsReadOrNotedWhenTheProcessEnds) {
    Watchdog watchdog(900s);
    struct Case {
        std::string mName;
        Flood mFlood;
        ReaderPace mPace;
        bool mReadOnceFlooded;  // the reader keeps up only once the flood is printed: a note must count some lines
        bool mTerminal = false; // the output is a terminal, which takes part of a line
        bool mLineCut = false;  // a line longer than the terminal takes in the time the end gives it is cut
        // The output takes the rest of the line the end cuts the queue in far sooner than the end waits for it: the
        // line is finished, and the end's note follows it whole.
        bool mLineFinished = false;
    };
    std::vector<Case> cases{
        // 10 MB from 8 threads: 8 MiB of it queued at the end, more than the reader takes within the bound.
        {"exit, more queued than the reader takes in the bound", {8, 20000, 63, 100, "exit", 1}, {0s, 1e6}, true},
        {"SIGTERM, more queued than the reader takes in the bound", {4, 25000, 90, 100, "SIGTERM", 2}, {0s, 1e6}, true},
        // 1.7 MB queued, read at 300 KB/s: the assertion's line is not lost behind it.
        {"assertion behind a queue the reader takes in more than the bound",
         {1, 17000, 99, 100, "assert", 3},
         {0s, 300e3},
         true},
        // Lines dropped while nobody reads, then a reader that takes everything at once: the end's only line of its
        // own is the note of the lines dropped before it.
        {"exit after lines were dropped, the queue then read at once",
         {4, 30000, 99, 100, "exit", 4},
         {0s, kFullSpeed},
         true},
        // A terminal takes part of a line where it has room: the end finishes the line it cut the queue in, then
        // writes its note.
        {"exit, a terminal read at 100 KB/s", {2, 15000, 99, 100, "exit", 5}, {0s, 100e3}, true, true},
        // Lines of 30 KB, written in several pieces each: the end almost always cuts the queue in a line, whose
        // rest the reader takes far sooner than the end waits for it.
        {"exit, a pipe read at 1 MB/s, lines of 30 KB",
         {1, 300, 30000, 1, "exit", 8},
         {0s, 1e6},
         true,
         false,
         true,
         true},
        // 2 MB in one text, which the writer thread is writing when the end cuts it, and more queued behind it: the
        // note counts what is left of the one and all of the others.
        {"exit, lines queued behind the text the end cuts", {4, 25000, 99, 10, "exit", 7, 20000}, {0s, 100e3}, true},
        // Lines of a megabyte: the terminal cannot take the rest of the line the end cut in the moment kept for it, so
        // the line ends there and the note follows on a line of its own.
        {"exit, a terminal read at 20 KB/s, lines of a megabyte",
         {1, 6, 1'000'000, 1, "exit", 6},
         {0s, 20e3},
         true,
         true,
         true},
    };
    std::minstd_rand random(2026);
    const auto pick = [&](int low, int high) { return low + static_cast<int>(random() % (high - low + 1)); };
    for (unsigned round = 0; round < 4; ++round) {
        const char* const ends[] = {"exit", "assert", "SIGTERM"};
        const double paces[] = {300e3, 1e6, 4e6, kFullSpeed};
        Case test{"random " + std::to_string(round),
                  {pick(1, 8), pick(1000, 25000), pick(20, 300), pick(1, 6), ends[pick(0, 2)], 10 + round},
                  {std::chrono::milliseconds(pick(0, 1000)), paces[pick(0, 3)]},
                  false};
        cases.push_back(test);
    }
    const auto check = [](const Case& test) {
        const Flood& flood = test.mFlood;
        SCOPED_TRACE(test.mName + ": " + FloodSetting(flood));
        TestSupport::TempDirectory directory;
        const auto timeFile = directory / "end time";
        const auto endDoneFile = directory / "end done";
        const auto goFile = directory / "go";
        ChildOutput output(test.mTerminal);
        std::string text;
        Clock::time_point endBegan;
        TestSupport::StartedProgram child(
            RoleArguments("QueuesLinesThenEnds"),
            SanitizerOptions(
                SanitizerOptions(
                    {Setting(kRoleVariable, "flood, then end"), Setting(kFloodVariable, FloodSetting(flood)),
                     Setting(kTimeVariable, timeFile.string()), Setting(kEndDoneVariable, endDoneFile.string()),
                     Setting(kGoVariable, goFile.string())},
                    {"ASAN_OPTIONS", "UBSAN_OPTIONS"}, "handle_abort=0"),
                {"TSAN_OPTIONS"}, std::string(kNoPauseAtExit) + ":handle_abort=0"),
            output.ForChild());
        const ThreadRunDelays delays(child.Pid());
        output.ChildStarted();
        const size_t printed = static_cast<size_t>(flood.mThreads) * static_cast<size_t>(flood.mLines);
        std::thread reader([&] {
            ReaderPace pace = test.mPace;
            if (test.mReadOnceFlooded) {
                pace.mTrickleUntil = [&] { return ReadTime(timeFile) != Clock::time_point(); };
            }
            if (flood.mFirstLines > 0) {
                pace.mOnRead = [&, first = FloodLine(0, 0, flood.mBytes),
                                made = false](const std::string& read) mutable {
                    if (!made && read.find(first) != std::string::npos) {
                        std::ofstream{goFile};
                        made = true;
                    }
                };
            }
            text = ReadPaced(output.Reader(), pace, printed * (flood.mBytes + 1) + (1 << 20));
        });
        if (flood.mEnd == "SIGTERM") {
            // Once the flood is printed.
            const Clock::time_point giveUp = Clock::now() + kEndsWithin;
            while (ReadTime(timeFile) == Clock::time_point() && Clock::now() < giveUp) {
                std::this_thread::sleep_for(1ms);
            }
            kill(child.Pid(), SIGTERM);
            endBegan = Clock::now();
        }
        ASSERT_TRUE(WaitForChildAndReader(child, reader)) << "still running";
        if (flood.mEnd != "SIGTERM") {
            endBegan = ReadTime(timeFile);
            ASSERT_NE(endBegan, Clock::time_point());
        }
        EXPECT_EQ(child.Result().mExited, flood.mEnd != "assert");
        ExpectTookLessThan(delays, endBegan, EndDone(endDoneFile, child), kEndBound + kEndSlack);
        const FloodAccount account = Account(
            text, flood.mThreads, [&](int t, int i) { return FloodLine(t, i, flood.mBytes); }, test.mLineCut);
        ExpectEveryLineReadOrNoted(account, printed);
        EXPECT_EQ(account.mAsserted, flood.mEnd == "assert");
        if (test.mReadOnceFlooded) {
            EXPECT_GT(account.mNoted, 0u);
        }
        // Unless the end cut the queue just before a line end.
        EXPECT_LE(account.mCut, 1u);
        if (test.mLineFinished) {
            ASSERT_FALSE(account.mNotesAfterCut.empty());
            EXPECT_FALSE(account.mNotesAfterCut.back()) << "the line the end cut was not finished";
        }
    };
    // A few at a time: a flood keeps the machine busy while it is printed.
    RunSideBySide(cases, check, kFloodsTogether);
}

// Behind outputs slower than 20 KB/s (a pipe that takes a page in a second or more, and shows no room while a small
// write still fits its last page; a terminal that takes a little at a time), the end still ends the line it cut and
// writes its note in the part of its bound kept for them, a failed assertion's line after it: every line printed is
// read or counted, and the output ends with a whole line.
TEST(DiagnosticLineWriterProcessTest, TheEndWritesItsNoteBehindOutputsSlowerThan20KilobytesPerSecond) {
    Watchdog watchdog(300s);
    struct Case {
        std::string_view mName;
        Flood mFlood;
        bool mTerminal;
        int mPipeBytes; // 0: the system's default
        double mPace;
    };
    const Case cases[] = {
        {"SIGTERM, a pipe of a page read at 5 KB/s", {1, 3000, 99, 10, "SIGTERM", 31}, false, 4096, 5e3},
        {"exit, a pipe read at 3 KB/s", {2, 1500, 99, 10, "exit", 32}, false, 0, 3e3},
        {"assertion, a pipe of a page read at 4 KB/s", {1, 3000, 99, 10, "assert", 33}, false, 4096, 4e3},
        {"SIGTERM, a terminal read at 16 KB/s", {1, 3000, 99, 10, "SIGTERM", 34}, true, 0, 16e3},
        {"exit, a terminal read at 3 KB/s", {2, 1500, 149, 10, "exit", 35}, true, 0, 3e3},
    };
    RunSideBySide(cases, [](const Case& test) {
        const Flood& flood = test.mFlood;
        SCOPED_TRACE(std::string(test.mName) + ": " + FloodSetting(flood));
        TestSupport::TempDirectory directory;
        const auto timeFile = directory / "end time";
        const auto endDoneFile = directory / "end done";
        ChildOutput output(test.mTerminal, test.mPipeBytes);
        TestSupport::StartedProgram child(
            RoleArguments("QueuesLinesThenEnds"),
            SanitizerOptions(
                SanitizerOptions(
                    {Setting(kRoleVariable, "flood, then end"), Setting(kFloodVariable, FloodSetting(flood)),
                     Setting(kTimeVariable, timeFile.string()), Setting(kEndDoneVariable, endDoneFile.string())},
                    {"ASAN_OPTIONS", "UBSAN_OPTIONS"}, "handle_abort=0"),
                {"TSAN_OPTIONS"}, std::string(kNoPauseAtExit) + ":handle_abort=0"),
            output.ForChild());
        const ThreadRunDelays delays(child.Pid());
        output.ChildStarted();
        const size_t printed = static_cast<size_t>(flood.mThreads) * static_cast<size_t>(flood.mLines);
        std::atomic<bool> childEnded{false};
        std::string text;
        std::thread reader([&] {
            text = ReadPaced(output.Reader(),
                             ReaderPace{.mBytesPerSecond = test.mPace, .mFullSpeedOnce = [&] { return childEnded.load(); }},
                             printed * (flood.mBytes + 1) + (1 << 20));
        });
        Clock::time_point endBegan;
        if (flood.mEnd == "SIGTERM") {
            const Clock::time_point giveUp = Clock::now() + kEndsWithin;
            while (ReadTime(timeFile) == Clock::time_point() && Clock::now() < giveUp) {
                std::this_thread::sleep_for(1ms);
            }
            kill(child.Pid(), SIGTERM);
            endBegan = Clock::now();
        }
        ASSERT_TRUE(WaitForChildAndReader(child, reader, &childEnded)) << "still running";
        if (flood.mEnd != "SIGTERM") {
            endBegan = ReadTime(timeFile);
            ASSERT_NE(endBegan, Clock::time_point());
        }
        EXPECT_EQ(child.Result().mExited, flood.mEnd != "assert");
        ExpectTookLessThan(delays, endBegan, EndDone(endDoneFile, child), kEndBound + kEndSlack);
        const FloodAccount account = Account(
            text, flood.mThreads, [&](int t, int i) { return FloodLine(t, i, flood.mBytes); }, test.mTerminal);
        ExpectEveryLineReadOrNoted(account, printed);
        EXPECT_GT(account.mNoted, 0u) << "no note";
        EXPECT_EQ(account.mAsserted, flood.mEnd == "assert");
        EXPECT_LE(account.mCut, 1u);
    });
}

// With a file as output and threads still printing, the end waits for the lines queued before it, not for those that
// keep coming: it takes a moment, and the output, which took every byte, is not given up on. Lines printed after the
// end are written at once.
TEST(DiagnosticLineWriterProcessTest, TheEndWaitsForTheLinesQueuedBeforeItNotForThoseThatKeepComing) {
    Watchdog watchdog(120s);
    TestSupport::TempDirectory directory;
    const auto timeFile = directory / "end time";
    const auto endDoneFile = directory / "end done";
    const auto busyFile = directory / "busy threads";
    const auto outputFile = directory / "output";
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    // The threads still printing when the process ends are no fault.
    TestSupport::StartedProgram child(
        RoleArguments("QueuesLinesThenEnds"),
        SanitizerOptions(
            {Setting(kRoleVariable, "end while threads go on printing"), Setting(kTimeVariable, timeFile.string()),
             Setting(kEndDoneVariable, endDoneFile.string()), Setting(kBusyThreadsVariable, busyFile.string())},
            {"TSAN_OPTIONS"}, std::string(kNoPauseAtExit) + ":report_thread_leaks=0"),
        output);
    close(output);
    const ThreadRunDelays delays(child.Pid());
    ASSERT_TRUE(child.WaitFor(kEndsWithin)) << "still running";
    EXPECT_TRUE(child.Result().mExited);
    const Clock::time_point ending = ReadTime(timeFile);
    ASSERT_NE(ending, Clock::time_point());
    std::set<pid_t> printing;
    std::ifstream busy(busyFile);
    for (pid_t thread = 0; busy >> thread;) {
        printing.insert(thread);
    }
    EXPECT_EQ(printing.size(), static_cast<size_t>(kPrintingThreads));
    // An end that waited for the lines that kept coming would have written them until it cut the queue, half a second
    // before its bound.
    ExpectTookLessThan(delays, ending, EndDone(endDoneFile, child), kEndCutsTheQueue, printing);
    std::ifstream file(outputFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<std::string> lines = OutputLines(text);
    const auto last = std::find(lines.begin(), lines.end(), "the last line before the end");
    const auto after = std::find(lines.begin(), lines.end(), "after the end");
    ASSERT_NE(last, lines.end());
    ASSERT_NE(after, lines.end()) << "the output was given up on";
    EXPECT_LT(last, after);
    // The threads' lines whole.
    for (const std::string& line : lines) {
        int t = -1;
        if (std::sscanf(line.c_str(), "%d ", &t) == 1) {
            ASSERT_TRUE(t >= 0 && t < kPrintingThreads && line == FloodLine(t, 0, 100)) << line.substr(0, 120);
        }
    }
}

// A line written at once after the end that the output takes only part of (a terminal takes what it has room for) ends
// there with a line end, and a note before the next line counts it: the output, which takes bytes, is not given up on.
TEST(DiagnosticLineWriterProcessTest, ALineAfterTheEndThatATerminalTakesPartOfIsCountedByANoteBeforeTheNext) {
    Watchdog watchdog(120s);
    ChildOutput output(true);
    TestSupport::StartedProgram child(
        RoleArguments("QueuesLinesThenEnds"),
        SanitizerOptions({Setting(kRoleVariable, kLinesAfterTheEnd)}, {"TSAN_OPTIONS"}, kNoPauseAtExit),
        output.ForChild());
    output.ChildStarted();
    std::string text;
    // Far slower than the long line needs to be taken whole in the moment it waits for the output (the writes of a line
    // go on while each finds room), far faster than the short lines need; a reader held up, while the child starts,
    // say, makes up for a little of that time only.
    std::thread reader(
        [&] { text = ReadPaced(output.Reader(), {.mBytesPerSecond = 200e3, .mMostAhead = 64 << 10}, 2 << 20); });
    ASSERT_TRUE(WaitForChildAndReader(child, reader)) << "still running";
    EXPECT_TRUE(child.Result().mExited);
    const FloodAccount account = Account(
        text, 2, [](int t, int i) { return FloodLine(t, i, t == 1 ? kLongLineAfterTheEndBytes : 100); }, true);
    ExpectEveryLineReadOrNoted(account, kShortLinesAfterTheEnd + 2);
    EXPECT_EQ(account.mCut, 1u) << "the long line";
    EXPECT_NE(text.find(FloodLine(0, kShortLinesAfterTheEnd, 100) + "\n"), std::string::npos)
        << "the output was given up on";
}

// The end counts the time the output refused bytes before it against its bound only while the output refuses them:
// an output that refused bytes for a while and then took them all gets the whole bound again for the lines at the end.
TEST(DiagnosticLineWriterProcessTest, AnOutputThatTookEverythingAfterRefusingBytesGetsTheWholeBoundAgain) {
    Watchdog watchdog(120s);
    TestSupport::TempDirectory directory;
    const auto timeFile = directory / "end time";
    const auto endDoneFile = directory / "end done";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    std::string text;
    {
        TestSupport::StartedProgram child(
            RoleArguments("QueuesLinesThenEnds"),
            SanitizerOptions(
                {Setting(kRoleVariable, "exit after the output refused bytes for a while, then took them all"),
                 Setting(kTimeVariable, timeFile.string()), Setting(kEndDoneVariable, endDoneFile.string())},
                {"TSAN_OPTIONS"}, kNoPauseAtExit),
            fds[1]);
        const ThreadRunDelays delays(child.Pid());
        close(fds[1]);
        // The reader reads nothing for kRefusingFor, then everything up to the line it was refused, then nothing
        // when the end begins, so that the output has refused no bytes since it last took some, then the lines at
        // the end, 600 KB, in 2 s of the 5.
        text = ReadPaced(fds[0], {kRefusingFor, kFullSpeed, std::string(kCaughtUp), 2 * kBeforeTheEnd, 300e3, 16 << 10},
                         4 << 20);
        close(fds[0]);
        ASSERT_TRUE(child.WaitFor(kEndsWithin));
        EXPECT_TRUE(child.Result().mExited);
        const Clock::time_point ending = ReadTime(timeFile);
        ASSERT_NE(ending, Clock::time_point());
        ExpectTookLessThan(delays, ending, EndDone(endDoneFile, child), kEndBound + kEndSlack);
    }
    const std::vector<std::string> lines = OutputLines(text);
    const auto caughtUp = std::find(lines.begin(), lines.end(), kCaughtUp);
    ASSERT_NE(caughtUp, lines.end());
    std::vector<std::string> atTheEnd(caughtUp + 1, lines.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kLinesAtTheEnd; ++i) {
        expected.push_back(BurstLine(i));
    }
    EXPECT_EQ(atTheEnd.size(), expected.size());
    EXPECT_TRUE(atTheEnd == expected) << (atTheEnd.empty() ? std::string() : atTheEnd.back());
}

// The body of a program of its own, run by the tests below: a process with crash handlers installed writes lines and
// then crashes as the role says. Skipped in a plain run.
constexpr const char* kCrashRoleVariable = "VELOCORE_DIAGNOSTIC_CRASH";
// For the role that crashes behind a backlog: the lines it queues, those of "thread" 0 and then those of 1, as flood
// lines of the bytes given for each.
struct Backlog {
    int mLines[2] = {};
    int mBytes[2] = {};

    std::string Line(int t, int i) const { return FloodLine(t, i, mBytes[t]); }
};
constexpr const char* kBacklogVariable = "VELOCORE_DIAGNOSTIC_BACKLOG";
// The role that crashes behind a backlog once a pipe of two pages nobody reads shows no room, with most of its last page
// free, and the lines of 151 bytes (line end included) it writes there first.
constexpr std::string_view kBacklogBehindAFullPipe = "fault behind a backlog, all pages of the pipe taken";
constexpr int kFullPipeLines = 27;
// The role that crashes behind a backlog once a pipe of two pages nobody reads is full, each page filled by the writer
// thread with one piece of lines of 100 bytes (line end included), and once single short lines of its first "thread"
// have trickled in, more bytes in all than the room left on the pipe's last page.
constexpr std::string_view kBacklogBehindATrickledPipe =
    "fault behind a backlog, single lines trickled onto a full pipe";
constexpr int kPipeFillingLines = 60;
constexpr int kTrickledLines = 300;

std::string BacklogSetting(const Backlog& backlog) {
    return std::to_string(backlog.mLines[0]) + " " + std::to_string(backlog.mBytes[0]) + " " +
           std::to_string(backlog.mLines[1]) + " " + std::to_string(backlog.mBytes[1]);
}

Backlog ParseBacklog(const char* setting) {
    Backlog backlog;
    std::istringstream(setting) >> backlog.mLines[0] >> backlog.mBytes[0] >> backlog.mLines[1] >> backlog.mBytes[1];
    return backlog;
}
constexpr const char* kLastLine = "the line that explains the crash";
// How long one crash waits in all for an output that takes nothing.
constexpr auto kCrashWriteTimeout = 2s;
// Lines of 160 bytes queued before the last one when the output is full: far more than the room a terminal read once
// leaves, or than a pipe holds.
constexpr int kFillingLines = 400;
constexpr int kStuckOutputFillingLines = 2000;
// Lines queued behind the first when the writer thread is to be in the middle of a batch at the crash: a batch of
// several pieces.
constexpr int kBatchFillingLines = 1000;

std::string FillingLine(int i) {
    return "filling " + std::to_string(i) + " " + std::string(150, '.');
}

// Waits until standard output, a pipe nobody reads, takes no more: the writer thread, with far more lines than the pipe
// holds, then waits on it for good.
void WaitUntilStandardOutputIsFull() {
    for (pollfd output{STDOUT_FILENO, POLLOUT, 0}; poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0;) {
        std::this_thread::sleep_for(1ms);
    }
}

// A store to an address nothing maps (not null, which the sanitizers check before the store). Atomic: two threads that
// fault at once, the second before the first one's signal has ended the process, are no data race to ThreadSanitizer.
void Fault() {
    volatile uintptr_t address = 8;
    reinterpret_cast<std::atomic<int>*>(address)->store(1, std::memory_order_relaxed);
}

// The stack size of the threads of a process that overflows one.
constexpr rlim_t kSmallStackBytes = rlim_t{512} << 10;

// Recurses until the thread's stack is used up.
volatile bool gDeeper = true;

[[gnu::noinline]] int Overflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return (gDeeper ? Overflow(depth + 1) : 0) + frame[0];
}

void WriteAtOnce(std::string_view text) {
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
}

// A standard output whose first write faults: the writer thread crashes in the middle of a batch.
// Faults on the writer thread's first write, once the crashing child has queued its last line: a fault before that
// would end the process before the line exists.
std::atomic<bool> gLastLineQueued{false};

class FaultingOutput : public std::streambuf {
protected:
    std::streamsize xsputn(const char* /*text*/, std::streamsize count) override {
        FaultOnceTheLastLineIsQueued();
        return count;
    }
    int_type overflow(int_type character) override {
        FaultOnceTheLastLineIsQueued();
        return traits_type::not_eof(character);
    }

private:
    static void FaultOnceTheLastLineIsQueued() {
        while (!gLastLineQueued.load()) {
            std::this_thread::sleep_for(1ms);
        }
        WriteTime();
        Fault();
    }
};

// A standard output that passes what it is given on to file descriptor 1, and tells when it has: a role that waits for
// it knows that the writer thread has written its first line and pauses, so that the next lines wait in the queue.
std::atomic<bool> gForwarded{false};

class ForwardingOutput : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        WriteAtOnce(std::string_view(text, static_cast<size_t>(count)));
        gForwarded = true;
        return count;
    }
    int_type overflow(int_type character) override {
        const char text = static_cast<char>(character);
        return xsputn(&text, 1) == 1 ? traits_type::not_eof(character) : traits_type::eof();
    }
};

// The writes begun on the outputs below that count them.
std::atomic<int> gWritesBegun{0};

// A standard output that passes what it is given on to file descriptor 1, its first write (the first line alone) once
// the crashing child has queued its last line, and faults on its third: the writer thread crashes in the middle of a
// batch of several pieces, one of them written.
class MidBatchFaultingOutput : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const int write = ++gWritesBegun;
        while (write == 1 && !gLastLineQueued.load()) {
            std::this_thread::sleep_for(1ms);
        }
        if (write == 3) {
            Fault();
        }
        WriteAtOnce(std::string_view(text, static_cast<size_t>(count)));
        return count;
    }
    int_type overflow(int_type character) override {
        const char text = static_cast<char>(character);
        return xsputn(&text, 1) == 1 ? traits_type::not_eof(character) : traits_type::eof();
    }
};

// A standard output that passes what it is given on to file descriptor 1, each write after the first only after a
// while, as a slow reader takes it.
class SlowForwardingOutput : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        if (++gWritesBegun > 1) {
            std::this_thread::sleep_for(100ms);
        }
        WriteAtOnce(std::string_view(text, static_cast<size_t>(count)));
        return count;
    }
    int_type overflow(int_type character) override {
        const char text = static_cast<char>(character);
        return xsputn(&text, 1) == 1 ? traits_type::not_eof(character) : traits_type::eof();
    }
};

// A page the host program's own handler makes writable at the first fault on it: a fault it recovers from.
char* gGuardedPage = nullptr;
std::atomic<int> gOwnHandlerCalls{0};

void RecoveringHandler(int /*signal*/) {
    if (gOwnHandlerCalls.fetch_add(1) == 0) {
        mprotect(gGuardedPage, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
        WriteAtOnce("own handler recovered\n");
        return;
    }
    WriteAtOnce("own signal handler\n");
    std::signal(SIGSEGV, SIG_DFL);
}

TEST(DiagnosticLineWriterProcess, WritesLinesThenCrashes) {
    const char* role = std::getenv(kCrashRoleVariable);
    if (role == nullptr) {
        GTEST_SKIP() << "the body of a whole-process test";
    }
    // The test program's own text is out before the lines fill the output: a sanitizer's abort flushes stdout.
    std::fflush(stdout);
    // A crash that does not end the process ends it here, by another signal; one that does leaves no core file.
    alarm(60);
    const rlimit noCoreFile{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);
    const std::string_view how(role);
    if (how == "stack overflow on a thread") {
        // Small thread stacks, so that the overflow comes at once: their size follows the stack limit the process
        // starts with. The process starts again with a small one.
        rlimit stack{};
        getrlimit(RLIMIT_STACK, &stack);
        if (stack.rlim_cur > kSmallStackBytes) {
            stack.rlim_cur = kSmallStackBytes;
            setrlimit(RLIMIT_STACK, &stack);
            std::vector<std::string> arguments = RoleArguments("WritesLinesThenCrashes");
            std::vector<char*> argv;
            for (std::string& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
        }
    }
    if (how == "fault after a handler of its own") {
        struct sigaction own {};
        own.sa_handler = [](int) {
            WriteAtOnce("own signal handler\n");
            std::signal(SIGSEGV, SIG_DFL);
        };
        sigaction(SIGSEGV, &own, nullptr);
    }
    const bool recoversFirst = how.ends_with("after a handler of its own recovered from one");
    if (recoversFirst) {
        gGuardedPage = static_cast<char*>(
            mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        struct sigaction own {};
        own.sa_handler = RecoveringHandler;
        sigaction(SIGSEGV, &own, nullptr);
    }
    if (how == "exception after a terminate handler of its own") {
        std::set_terminate([] {
            WriteAtOnce("own terminate handler\n");
            std::abort();
        });
    }
    DiagnosticLineWriter::InstallCrashHandlers();
    // A second call keeps the handlers as they are, rather than chaining them to themselves.
    DiagnosticLineWriter::InstallCrashHandlers();
    if (how.starts_with("fault behind a backlog")) {
        const Backlog backlog = ParseBacklog(std::getenv(kBacklogVariable));
        int first = 0;
        if (how == kBacklogBehindAFullPipe) {
            // Standard output, a pipe of two pages nobody reads, holding this program's first lines: a text of 27 lines
            // fills the first page but for a few hundred bytes and starts the second, and all pages are taken.
            std::string text;
            for (first = 0; first < kFullPipeLines; ++first) {
                text += backlog.Line(1, first) + "\n";
            }
            DiagnosticLineWriter::WriteLines(text);
            DiagnosticLineWriter::Drain();
        }
        int trickled = 0;
        if (how == kBacklogBehindATrickledPipe) {
            // Standard output, a pipe of two pages nobody reads: the writer thread fills each with a piece of 30 lines,
            // which leaves about a kilobyte on the last page, room the pipe does not show. The writer thread must write
            // the lines that then trickle in only into room the pipe shows, or they take that room from the note and
            // the last line of the crash.
            std::string text;
            for (first = 0; first < kPipeFillingLines; ++first) {
                text += backlog.Line(1, first) + "\n";
            }
            DiagnosticLineWriter::WriteLines(text);
            DiagnosticLineWriter::Drain();
            for (; trickled < kTrickledLines; ++trickled) {
                DiagnosticLineWriter::WriteLine(backlog.Line(0, trickled));
                std::this_thread::sleep_for(2ms);
            }
        }
        for (int t = 0; t < 2; ++t) {
            for (int i = t == 1 ? first : trickled; i < backlog.mLines[t]; ++i) {
                DiagnosticLineWriter::WriteLine(backlog.Line(t, i));
            }
        }
        WriteTime();
        Fault();
    }
    if (recoversFirst) {
        gGuardedPage[0] = 1;
    }
    if (how == "fault while the writer thread writes a batch, after a handler of its own recovered from one") {
        // Past the bound of the crash that was recovered from: the next crash has a bound of its own.
        std::this_thread::sleep_for(kCrashWriteTimeout + 500ms);
    }
    // A thread the library starts.
    Tervan::Tasks::TaskExecutor pool(1);
    const bool midBatch = how == "fault on the writer thread in the middle of a batch";
    const bool writerInABatch = how.starts_with("fault while the writer thread writes a batch");
    // The first line wakes the writer thread, which pauses after writing it: the last one waits in the queue. Where the
    // test tells a crash that writes the queue from one that does not, the writer thread has begun to write the first
    // line before the others are queued.
    const bool firstLineWritten = how == "stack overflow on a thread" || recoversFirst || writerInABatch || midBatch ||
                                  how.starts_with("fault on the main thread, output full");
    static FaultingOutput faulting;
    static MidBatchFaultingOutput midBatchFaulting;
    static SlowForwardingOutput slowForwarding;
    static ForwardingOutput forwarding;
    if (midBatch) {
        std::cout.rdbuf(&midBatchFaulting);
    } else if (how.starts_with("fault on the writer thread")) {
        std::cout.rdbuf(&faulting);
    } else if (writerInABatch) {
        std::cout.rdbuf(&slowForwarding);
    } else if (firstLineWritten) {
        std::cout.rdbuf(&forwarding);
    }
    DiagnosticLineWriter::WriteLine("first");
    while (firstLineWritten && !gForwarded.load() && gWritesBegun.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    const bool outputFull = how.find(", output full") != std::string_view::npos;
    if (outputFull || how.ends_with("output stuck") || writerInABatch || midBatch) {
        const int lines = outputFull                      ? kFillingLines
                          : how.ends_with("output stuck") ? kStuckOutputFillingLines
                                                          : kBatchFillingLines;
        for (int i = 0; i < lines; ++i) {
            DiagnosticLineWriter::WriteLine(FillingLine(i));
        }
    }
    DiagnosticLineWriter::WriteLine(kLastLine);
    gLastLineQueued = true;
    // The writer thread has begun the first piece of a batch of filling lines, and takes a while over each.
    while (writerInABatch && gWritesBegun.load() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    if (how == "fault on the main thread, output full, no descriptor left") {
        // The time of the crash, while a file can still be opened.
        WriteTime();
        // Standard output cannot be opened again: the crash writes to it as it is.
        const rlimit noMoreDescriptors{3, 3};
        setrlimit(RLIMIT_NOFILE, &noMoreDescriptors);
    }
    if (how == "fault" || how.starts_with("fault after a handler of its own") ||
        how.starts_with("fault on the main thread") || writerInABatch) {
        WriteTime();
        Fault();
    } else if (how == "abort") {
        std::abort();
    } else if (how == "SIGFPE sent") {
        std::raise(SIGFPE);
    } else if (how == "exception on another thread" || how == "exception after a terminate handler of its own" ||
               how == "exception, output stuck") {
        if (how == "exception, output stuck") {
            // The writer thread has taken the queue and waits on the output for good, however late it ran: it does not
            // hold the queue's lock when the crash comes.
            WaitUntilStandardOutputIsFull();
            WriteTime();
        }
        std::thread([] { throw std::runtime_error("not caught"); }).join();
    } else if (how == "faults on two threads at once") {
        std::barrier both(2);
        std::thread other([&] {
            both.arrive_and_wait();
            Fault();
        });
        both.arrive_and_wait();
        Fault();
        other.join();
    } else if (how == "stack overflow on a thread") {
        pool.SubmitTask([] { Overflow(0); });
    }
    // The writer thread faults on its own.
    for (;;) {
        std::this_thread::sleep_for(1s);
    }
}

// The sanitizers' own handlers of fatal signals stay out of the child's way: its exit is the crash's.
std::vector<std::string> CrashChildEnvironment(std::string_view role) {
    return SanitizerOptions({Setting(kCrashRoleVariable, role)}, {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"},
                            "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
}

// Lines still queued when the process crashes reach the output before it ends, and it ends by the signal it would
// have ended by without the handlers; handlers set before run after ours, and ours stays for the next crash when one
// of them recovers.
TEST(DiagnosticLineWriterProcessTest, ACrashWritesTheQueuedLinesAndEndsTheProcessAsBefore) {
    Watchdog watchdog(300s);
    struct Case {
        std::string_view mRole;
        int mSignal;
        std::vector<std::string> mBefore; // lines a handler set before ours writes before the queued ones
        std::vector<std::string> mAfter;  // lines a handler set before ours writes after the queued ones
        int mFillingLines = 0;            // queued between the first line and the last
    };
    const Case cases[] = {
        {"fault", SIGSEGV, {}, {}},
        {"abort", SIGABRT, {}, {}},
        {"SIGFPE sent", SIGFPE, {}, {}},
        {"exception on another thread", SIGABRT, {}, {}},
        {"fault on the writer thread", SIGSEGV, {}, {}},
        {"faults on two threads at once", SIGSEGV, {}, {}},
        {"fault after a handler of its own", SIGSEGV, {}, {"own signal handler"}},
        {"exception after a terminate handler of its own", SIGABRT, {}, {"own terminate handler"}},
        // The handler runs on the thread's alternate stack.
        {"stack overflow on a thread", SIGSEGV, {}, {}},
        {"fault after a handler of its own recovered from one",
         SIGSEGV,
         {"own handler recovered"},
         {"own signal handler"}},
        // What the writer thread had written of its batch is not written again.
        {"fault on the writer thread in the middle of a batch", SIGSEGV, {}, {}, kBatchFillingLines},
        // The crash waits for the rest of the batch, then writes what is queued after it.
        {"fault while the writer thread writes a batch", SIGSEGV, {}, {}, kBatchFillingLines},
        {"fault while the writer thread writes a batch, after a handler of its own recovered from one",
         SIGSEGV,
         {"own handler recovered"},
         {"own signal handler"},
         kBatchFillingLines},
    };
    RunSideBySide(cases, [](const Case& test) {
        SCOPED_TRACE(test.mRole);
        const auto result =
            TestSupport::RunProgram(RoleArguments("WritesLinesThenCrashes"), CrashChildEnvironment(test.mRole));
        EXPECT_FALSE(result.mExited) << result.mOutput;
        EXPECT_EQ(result.mSignal, test.mSignal);
        std::vector<std::string> expected(test.mBefore);
        expected.push_back("first");
        for (int i = 0; i < test.mFillingLines; ++i) {
            expected.push_back(FillingLine(i));
        }
        expected.push_back(kLastLine);
        expected.insert(expected.end(), test.mAfter.begin(), test.mAfter.end());
        const std::set<std::string> known(expected.begin(), expected.end());
        std::vector<std::string> ours;
        for (const std::string& line : OutputLines(result.mOutput)) {
            if (known.contains(line)) {
                ours.push_back(line);
            }
        }
        EXPECT_EQ(ours, expected) << result.mOutput.substr(0, 2000);
    });
}

// A terminal that is full and was read once has a little room: the crash writes what fits, waits for more only until
// its bound, and the process ends by its signal, whichever thread crashed.
TEST(DiagnosticLineWriterProcessTest, ACrashEndsTheProcessByItsSignalWhileTheTerminalIsFull) {
    Watchdog watchdog(300s);
    const std::string_view roles[] = {"fault on the main thread, output full",
                                      "fault on the writer thread, output full",
                                      "fault on the main thread, output full, no descriptor left"};
    RunSideBySide(roles, [](std::string_view role) {
        SCOPED_TRACE(role);
        TestSupport::TempDirectory directory;
        const auto timeFile = directory / "crash time";
        std::vector<std::string> environment = CrashChildEnvironment(role);
        environment.push_back(Setting(kTimeVariable, timeFile.string()));
        TestSupport::PseudoTerminal terminal;
        ASSERT_GT(terminal.FillThenReadOnce(), 0u);
        TestSupport::StartedProgram child(RoleArguments("WritesLinesThenCrashes"), environment, terminal.Terminal());
        const ThreadRunDelays delays(child.Pid());
        ASSERT_TRUE(child.WaitFor(kEndsWithin)) << "still running";
        EXPECT_FALSE(child.Result().mExited);
        EXPECT_EQ(child.Result().mSignal, SIGSEGV);
        const Clock::time_point crash = ReadTime(timeFile);
        ASSERT_NE(crash, Clock::time_point());
        ExpectTookLessThan(delays, crash, child.LastSeenRunning(), kCrashBound + kEndSlack);
        // The terminal's description, which this process shares, is left blocking as it was.
        EXPECT_EQ(fcntl(terminal.Terminal(), F_GETFL) & O_NONBLOCK, 0);
    });
}

// When the reader of a crash's output slows down, in the cases that say so: once the crash is that old, when the crash
// has written the older lines and sized the newest ones by the pace it took the older ones at.
constexpr auto kReaderSlowsAfter = 1s;

// A crash behind a reader far slower than the lines came: within its bound it writes the older lines in order for a
// while, then, if they are not all out, a note counting those it cuts and the newest lines, the last one among them,
// which tell what led to the crash; every line queued is read or counted. A line the output has taken part of is
// finished, or, when the output does not take the rest in a moment, ended before the note. A reader that slows down
// once the newest lines are sized still gets the last one, after a note of those it did not take.
TEST(DiagnosticLineWriterProcessTest, ACrashBehindASlowReaderWritesTheNewestLinesAndCountsTheOthers) {
    Watchdog watchdog(300s);
    struct Case {
        std::string_view mName;
        Backlog mBacklog;
        bool mTerminal;
        double mPace;
        bool mLineCut = false; // the older lines are too long for the output to take the rest of one in a moment
        int mPipeBytes = 0;    // 0: the system's default
        std::string_view mRole = "fault behind a backlog";
        double mThenPace = 0;  // when not 0, the reader's pace from kReaderSlowsAfter into the crash on
        uint64_t mMostCut = 1; // lines cut short, each before a note
        // The output takes the rest of the line the older ones are cut in far sooner than the crash waits for it: the
        // line is finished, and the first note follows it whole.
        bool mLineFinished = false;
        // The reader takes a page now and then until the crash, and keeps its pace from then on: a fast reader does
        // not take the backlog before the crash, nor catch up with more than a little of what it did not read.
        bool mReadFromTheCrash = false;
    };
    const Case cases[] = {
        {"a pipe read at 50 KB/s", {{0, 20000}, {0, 150}}, false, 50e3},
        {"a terminal read at 100 KB/s", {{0, 20000}, {0, 150}}, true, 100e3},
        // Lines of 30 KB, written in several pieces each: the older ones are almost always cut in a line.
        {.mName = "a pipe read at 1 MB/s, older lines of 30 KB",
         .mBacklog = {{100, 20}, {30000, 100}},
         .mTerminal = false,
         .mPace = 1e6,
         .mLineCut = true,
         .mLineFinished = true,
         .mReadFromTheCrash = true},
        {"a terminal read at 20 KB/s, older lines of a megabyte", {{4, 200}, {1'000'000, 150}}, true, 20e3, true},
        // Below 20 KB/s a pipe frees a page a second or less often, and shows no room while a small write still fits
        // its last page: the note and the last line go there.
        {"a pipe read at 4 KB/s", {{0, 2000}, {0, 150}}, false, 4e3},
        {"a pipe of a page read at 4 KB/s", {{0, 2000}, {0, 150}}, false, 4e3, false, 4096},
        {"a pipe of a page read at 1 KB/s", {{0, 2000}, {0, 150}}, false, 1e3, false, 4096},
        // A terminal takes part of a line: a reader held up for the moment kept to finish it gets it cut, and counted.
        {"a terminal read at 5 KB/s", {{0, 2000}, {0, 150}}, true, 5e3, true},
        {"a terminal read at 1 KB/s", {{0, 2000}, {0, 150}}, true, 1e3, true},
        // Lines written into room a pipe does not show (free room on its last page) would take the room the note and
        // the last line need there.
        {"a pipe of two pages, all taken, read not at all",
         {{0, 2000}, {0, 150}},
         false,
         0,
         false,
         8192,
         kBacklogBehindAFullPipe},
        // The writer thread writes into room a pipe shows, never into the room left on its last page, however small
        // the lines that trickle in while it has none.
        {"a pipe of two pages, all taken, onto which single lines trickled",
         {{kTrickledLines + 100, kPipeFillingLines + 10}, {0, 99}},
         false,
         0,
         false,
         8192,
         kBacklogBehindATrickledPipe},
        // The reader slows down once the newest lines are sized by its pace: a note counts those it does not take, and
        // the last line follows.
        {.mName = "a pipe read at 40 KB/s, then 2 KB/s",
         .mBacklog = {{0, 20000}, {0, 100}},
         .mTerminal = false,
         .mPace = 40e3,
         .mThenPace = 2e3},
        {.mName = "a pipe read at 40 KB/s, then 10 KB/s",
         .mBacklog = {{0, 20000}, {0, 100}},
         .mTerminal = false,
         .mPace = 40e3,
         .mThenPace = 10e3},
        {.mName = "a terminal read at 40 KB/s, then 2 KB/s",
         .mBacklog = {{0, 20000}, {0, 100}},
         .mTerminal = true,
         .mPace = 40e3,
         .mLineCut = true,
         .mThenPace = 2e3,
         .mMostCut = 2},
        {.mName = "a terminal read at 20 KB/s, then 2 KB/s",
         .mBacklog = {{0, 20000}, {0, 100}},
         .mTerminal = true,
         .mPace = 20e3,
         .mLineCut = true,
         .mThenPace = 2e3,
         .mMostCut = 2},
    };
    RunSideBySide(cases, [](const Case& test) {
        SCOPED_TRACE(test.mName);
        const Backlog& backlog = test.mBacklog;
        TestSupport::TempDirectory directory;
        const auto timeFile = directory / "crash time";
        std::vector<std::string> environment = CrashChildEnvironment(test.mRole);
        environment.push_back(Setting(kTimeVariable, timeFile.string()));
        environment.push_back(Setting(kBacklogVariable, BacklogSetting(backlog)));
        ChildOutput output(test.mTerminal, test.mPipeBytes);
        TestSupport::StartedProgram child(RoleArguments("WritesLinesThenCrashes"), environment, output.ForChild());
        const ThreadRunDelays delays(child.Pid());
        output.ChildStarted();
        std::string text;
        std::atomic<bool> childEnded{false};
        ReaderPace pace{.mBytesPerSecond = test.mPace, .mFullSpeedOnce = [&] { return childEnded.load(); }};
        if (test.mReadFromTheCrash) {
            pace.mMostAhead = 64 << 10;
            pace.mTrickleUntil = [&] { return ReadTime(timeFile) != Clock::time_point(); };
        }
        if (test.mThenPace > 0) {
            pace.mSwitchOnce = [&, crash = Clock::time_point()]() mutable {
                if (crash == Clock::time_point()) {
                    crash = ReadTime(timeFile);
                }
                return crash != Clock::time_point() && Clock::now() >= crash + kReaderSlowsAfter;
            };
            pace.mThenBytesPerSecond = test.mThenPace;
        }
        std::thread reader([&] { text = ReadPaced(output.Reader(), pace, 8 << 20); });
        ASSERT_TRUE(WaitForChildAndReader(child, reader, &childEnded)) << "still running";
        EXPECT_EQ(child.Result().mSignal, SIGSEGV);
        const Clock::time_point crash = ReadTime(timeFile);
        ASSERT_NE(crash, Clock::time_point());
        ExpectTookLessThan(delays, crash, child.LastSeenRunning(), kCrashBound + kEndSlack);
        const FloodAccount account = Account(
            text, 2, [&](int t, int i) { return backlog.Line(t, i); }, test.mLineCut);
        ExpectEveryLineReadOrNoted(account, static_cast<uint64_t>(backlog.mLines[0] + backlog.mLines[1]));
        EXPECT_GT(account.mNoted, 0u);
        EXPECT_NE(text.find(backlog.Line(1, backlog.mLines[1] - 1) + "\n"), std::string::npos) << "the last line";
        EXPECT_LE(account.mCut, test.mMostCut);
        if (test.mLineFinished) {
            ASSERT_FALSE(account.mNotesAfterCut.empty());
            EXPECT_FALSE(account.mNotesAfterCut.front()) << "the line the older ones were cut in was not finished";
        }
    });
}

// std::terminate writes the queued lines and then aborts, whose SIGABRT would write them again: the two wait for an
// output that takes nothing once, about 2 s, not once each.
TEST(DiagnosticLineWriterProcessTest, TerminateWaitsForAStuckOutputOnce) {
    Watchdog watchdog(120s);
    TestSupport::TempDirectory directory;
    const auto timeFile = directory / "crash time";
    std::vector<std::string> environment = CrashChildEnvironment("exception, output stuck");
    environment.push_back(Setting(kTimeVariable, timeFile.string()));
    UnreadPipe output;
    TestSupport::StartedProgram child(RoleArguments("WritesLinesThenCrashes"), environment, output.Output());
    const ThreadRunDelays delays(child.Pid());
    ASSERT_TRUE(child.WaitFor(kEndsWithin)) << "still running";
    EXPECT_EQ(child.Result().mSignal, SIGABRT);
    const Clock::time_point crash = ReadTime(timeFile);
    ASSERT_NE(crash, Clock::time_point());
    ExpectTookLessThan(delays, crash, child.LastSeenRunning(), kCrashBound + kEndSlack);
}

} // namespace
