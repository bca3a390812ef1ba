// The diagnostic line writer: lines in order from every thread, bursts that reach the output whole, writers that
// wait only briefly for an unread output, the note of dropped lines, draining, and a forked child's lines. The lines
// written when the process ends, crashes included, are tested in DiagnosticLineWriterProcessTest.

#include "support/ChildProcess.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::DiagnosticLineWriter;
using TestSupport::LockedStdoutCapture;
using TestSupport::Watchdog;
using Clock = std::chrono::steady_clock;
using TestSupport::OutputLines;

// Writes `lines` lines from each of `threads` threads started together, the line of thread t and number i being
// line(t, i), and returns once all are written: how long each thread took.
std::vector<Clock::duration> WriteFromThreads(int threads,
                                              int lines,
                                              const std::function<std::string(int, int)>& line) {
    std::barrier start(threads);
    std::vector<std::thread> writers;
    std::vector<Clock::duration> took(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            start.arrive_and_wait();
            const Clock::time_point begin = Clock::now();
            for (int i = 0; i < lines; ++i) {
                DiagnosticLineWriter::WriteLine(line(t, i));
            }
            took[static_cast<size_t>(t)] = Clock::now() - begin;
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    return took;
}

// How long writing the lines of these tests (8 MiB and more) into an output that is stuck may take a thread in all: a
// writer never waits for the output, which takes nothing until the test releases it. Generous for a sanitized build
// on a loaded machine.
constexpr Clock::duration kWithoutWaiting = 30s;

// A line of `bytes` bytes with its line end: `head`, then dots.
std::string FixedLine(const std::string& head, size_t bytes) {
    return head + std::string(bytes - 1 - head.size(), '.');
}

// What the queue holds of lines of `bytes` bytes each behind "first", which the writer thread is writing.
constexpr size_t QueuedBehindFirst(size_t bytes) {
    return (DiagnosticLineWriter::kMaxQueuedBytes - std::string_view("first\n").size()) / bytes;
}

// A stand-in for std::cout's buffer. A derived class installs it once whole, when the lines queued before are written,
// and takes it out in its destructor while still whole: the writer thread may write into it until then.
class StandInOutput : public std::streambuf {
protected:
    void Install() {
        DiagnosticLineWriter::Drain();
        mPrevious = std::cout.rdbuf(this);
    }
    void Uninstall() {
        DiagnosticLineWriter::Drain();
        std::cout.rdbuf(mPrevious);
    }
    int_type overflow(int_type character) override {
        if (character != traits_type::eof()) {
            const char text = static_cast<char>(character);
            xsputn(&text, 1);
        }
        return traits_type::not_eof(character);
    }

private:
    std::streambuf* mPrevious = nullptr;
};

// A standard output that nobody reads until it is released: a write waits until then, as a write to a full pipe does.
// It can also let writes through one at a time.
class StalledOutput : public StandInOutput {
public:
    StalledOutput() { Install(); }
    ~StalledOutput() override {
        Release();
        Uninstall();
    }
    StalledOutput(const StalledOutput&) = delete;
    StalledOutput& operator=(const StalledOutput&) = delete;

    // Waits until a write is stuck here: the `write`th one made to it, counting from 1.
    bool WaitUntilStuck(int write = 1) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 20s, [&] { return mStuckWrite >= write; });
    }
    // Lets one more write through.
    void PassOne() {
        {
            std::lock_guard lock(mMutex);
            ++mPassing;
        }
        mChanged.notify_all();
    }
    void Release() {
        {
            std::lock_guard lock(mMutex);
            mReleased = true;
        }
        mChanged.notify_all();
    }
    std::string Text() {
        std::lock_guard lock(mMutex);
        return mText;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::unique_lock lock(mMutex);
        const int write = ++mWrites;
        if (write > mPassing) {
            mStuckWrite = write;
            mChanged.notify_all();
            mChanged.wait(lock, [&] { return mReleased || write <= mPassing; });
        }
        mText.append(text, static_cast<size_t>(count));
        return count;
    }

private:
    std::mutex mMutex; // guards the members below; a leaf lock
    std::condition_variable mChanged;
    int mWrites = 0;     // begun
    int mPassing = 0;    // let through before the release
    int mStuckWrite = 0; // the last write that had to wait
    bool mReleased = false;
    std::string mText;
};

// A standard output that takes every write, but only after a while, as a slow reader of a pipe does.
class SlowOutput : public StandInOutput {
public:
    explicit SlowOutput(Clock::duration delay) : mDelay(delay) { Install(); }
    ~SlowOutput() override { Uninstall(); }
    SlowOutput(const SlowOutput&) = delete;
    SlowOutput& operator=(const SlowOutput&) = delete;

    std::string Text() {
        DiagnosticLineWriter::Drain();
        std::lock_guard lock(mMutex);
        return mText;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        // The time a slow reader takes, not a synchronisation: nothing waits for this thread here.
        std::this_thread::sleep_for(mDelay);
        std::lock_guard lock(mMutex);
        mText.append(text, static_cast<size_t>(count));
        return count;
    }

private:
    const Clock::duration mDelay;
    std::mutex mMutex; // guards mText; a leaf lock
    std::string mText;
};

// A file as standard output while this lives.
class FileOutput {
public:
    explicit FileOutput(const std::filesystem::path& path) : mPath(path) {
        DiagnosticLineWriter::Drain();
        mFile.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
        mPrevious = std::cout.rdbuf(&mFile);
    }
    ~FileOutput() {
        DiagnosticLineWriter::Drain();
        std::cout.rdbuf(mPrevious);
    }
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    std::string Text() {
        DiagnosticLineWriter::Drain();
        mFile.pubsync();
        std::ifstream file(mPath, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path mPath;
    std::filebuf mFile;
    std::streambuf* mPrevious = nullptr;
};

// A standard output that keeps, for each writing thread, the last round it received, from lines "<thread> <round>",
// and lets a thread wait for its own line without draining the writer.
class RoundsOutput : public StandInOutput {
public:
    explicit RoundsOutput(int threads) : mLastRound(static_cast<size_t>(threads), -1) { Install(); }
    ~RoundsOutput() override { Uninstall(); }
    RoundsOutput(const RoundsOutput&) = delete;
    RoundsOutput& operator=(const RoundsOutput&) = delete;

    bool WaitFor(int thread, int round) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 20s, [&] { return mLastRound[static_cast<size_t>(thread)] >= round; });
    }
    // Lines that arrived out of their thread's order, or that were not ours.
    int Faults() {
        std::lock_guard lock(mMutex);
        return mFaults;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard lock(mMutex);
        mPartial.append(text, static_cast<size_t>(count));
        size_t begin = 0;
        for (size_t end = mPartial.find('\n'); end != std::string::npos; end = mPartial.find('\n', begin)) {
            Take(std::string_view(mPartial).substr(begin, end - begin));
            begin = end + 1;
        }
        mPartial.erase(0, begin);
        mChanged.notify_all();
        return count;
    }

private:
    // mMutex held.
    void Take(std::string_view line) {
        const size_t space = line.find(' ');
        const auto thread = static_cast<size_t>(std::stoi(std::string(line.substr(0, space))));
        const int round = std::stoi(std::string(line.substr(space + 1)));
        if (thread >= mLastRound.size() || round != mLastRound[thread] + 1) {
            ++mFaults;
            return;
        }
        mLastRound[thread] = round;
    }

    std::mutex mMutex; // guards the members below; a leaf lock
    std::condition_variable mChanged;
    std::string mPartial;
    std::vector<int> mLastRound;
    int mFaults = 0;
};

// Each thread writes a line and waits for it to come out before the next, without draining it: lines meet the writer
// thread asleep, writing, and pausing between batches, and none of them may wait for a wake-up that never comes. A
// drain leaves the writer thread asleep at once, so a thread that drains before each line meets it asleep every time.
TEST(DiagnosticLineWriterTest, EveryLineReachesTheOutputWithoutADrainOfIt) {
    Watchdog watchdog(120s);
    struct Case {
        int mThreads;
        int mDrainingThreads; // drain before each of their lines
    };
    constexpr int kRounds = 40;
    for (const Case& test : {Case{1, 1}, Case{6, 0}, Case{6, 2}}) {
        SCOPED_TRACE(std::to_string(test.mThreads) + " threads, " + std::to_string(test.mDrainingThreads) +
                     " draining");
        RoundsOutput output(test.mThreads);
        std::barrier start(test.mThreads);
        std::vector<std::thread> threads;
        std::vector<int> lost(static_cast<size_t>(test.mThreads), -1);
        for (int t = 0; t < test.mThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    if (t < test.mDrainingThreads) {
                        DiagnosticLineWriter::Drain();
                    }
                    DiagnosticLineWriter::WriteLine(std::to_string(t) + " " + std::to_string(round));
                    if (!output.WaitFor(t, round)) {
                        lost[static_cast<size_t>(t)] = round;
                        return;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(lost, std::vector<int>(static_cast<size_t>(test.mThreads), -1)) << "the round of each lost line";
        EXPECT_EQ(output.Faults(), 0);
    }
}

// Lines written at full speed, faster than any writer thread writes them, all reach an output that takes them: the
// queue holds the burst, however busy the machine, and the writer thread waits for a slow output as long as it takes.
TEST(DiagnosticLineWriterTest, ABurstOfLinesReachesAnOutputThatTakesThemWhole) {
    Watchdog watchdog(180s);
    struct Case {
        std::string_view mOutput; // "file", or "slow": a write takes 5 ms
        int mThreads;
        int mLines; // per thread
    };
    for (const Case& test : {Case{"file", 1, 20000}, Case{"file", 4, 5000}, Case{"slow", 1, 20000}}) {
        SCOPED_TRACE(std::string(test.mOutput) + ", " + std::to_string(test.mThreads) + " threads");
        const auto line = [](int t, int i) { return "burst " + std::to_string(t) + " " + std::to_string(i); };
        std::string text;
        if (test.mOutput == "file") {
            TestSupport::TempDirectory directory;
            FileOutput output(directory / "output.txt");
            WriteFromThreads(test.mThreads, test.mLines, line);
            text = output.Text();
        } else {
            SlowOutput output(5ms);
            WriteFromThreads(test.mThreads, test.mLines, line);
            text = output.Text();
        }
        std::vector<int> next(static_cast<size_t>(test.mThreads), 0);
        for (const std::string& written : OutputLines(text)) {
            ASSERT_TRUE(written.starts_with("burst ")) << written;
            const size_t space = written.find(' ', 6);
            const auto thread = static_cast<size_t>(std::stoi(written.substr(6, space - 6)));
            ASSERT_EQ(std::stoi(written.substr(space + 1)), next[thread]) << written;
            ++next[thread];
        }
        EXPECT_EQ(next, std::vector<int>(static_cast<size_t>(test.mThreads), test.mLines));
    }
}

TEST(DiagnosticLineWriterTest, WritersNeverWaitForAnUnreadOutputAndLearnWhatWasLost) {
    Watchdog watchdog(120s);
    StalledOutput output;
    DiagnosticLineWriter::WriteLine("first");
    ASSERT_TRUE(output.WaitUntilStuck());

    // The writer thread is stuck on the first line: these return at once, and what the queue cannot hold is dropped.
    constexpr size_t kLineBytes = 1024;
    constexpr size_t kQueued = QueuedBehindFirst(kLineBytes);
    constexpr size_t kDropped = 100;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kQueued + kDropped; ++i) {
        DiagnosticLineWriter::WriteLine(FixedLine("line " + std::to_string(i), kLineBytes));
    }
    EXPECT_LT(Clock::now() - start, kWithoutWaiting);
    output.Release();
    DiagnosticLineWriter::Drain();
    DiagnosticLineWriter::WriteLine("after");
    DiagnosticLineWriter::Drain();

    const std::vector<std::string> lines = OutputLines(output.Text());
    ASSERT_EQ(lines.size(), kQueued + 3);
    EXPECT_EQ(lines.front(), "first");
    for (size_t i = 0; i < kQueued; ++i) {
        ASSERT_EQ(lines[i + 1], FixedLine("line " + std::to_string(i), kLineBytes));
    }
    EXPECT_EQ(lines[lines.size() - 2], "diagnostic output fell behind: 100 lines dropped");
    EXPECT_EQ(lines.back(), "after");
}

// Threads that write more than the queue holds while the output is stuck all finish; afterwards each thread's lines
// that went through are in its order, and every other line is counted by a note.
TEST(DiagnosticLineWriterTest, ManyWritersFinishWhileTheOutputIsStuckAndEveryLineIsAccountedFor) {
    Watchdog watchdog(120s);
    constexpr int kThreads = 4;
    constexpr size_t kLineBytes = 1024;
    // Half as much again as the queue holds.
    constexpr int kLines = static_cast<int>(DiagnosticLineWriter::kMaxQueuedBytes * 3 / 2 / kLineBytes / kThreads);
    const auto line = [](int t, int i) { return FixedLine(std::to_string(t) + " " + std::to_string(i), kLineBytes); };
    StalledOutput output;
    DiagnosticLineWriter::WriteLine("first");
    ASSERT_TRUE(output.WaitUntilStuck());
    const std::vector<Clock::duration> took = WriteFromThreads(kThreads, kLines, line);
    output.Release();
    for (const Clock::duration duration : took) {
        EXPECT_LT(duration, kWithoutWaiting);
    }
    DiagnosticLineWriter::Drain();

    const std::string kNote = "diagnostic output fell behind: ";
    int written = 0;
    int dropped = 0;
    int next[kThreads];
    std::fill(std::begin(next), std::end(next), 0);
    const std::vector<std::string> lines = OutputLines(output.Text());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "first");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& entry = lines[i];
        if (entry.starts_with(kNote)) {
            dropped += std::stoi(entry.substr(kNote.size()));
            continue;
        }
        const size_t space = entry.find(' ');
        ASSERT_NE(space, std::string::npos) << entry;
        const int thread = std::stoi(entry.substr(0, space));
        const int number = std::stoi(entry.substr(space + 1));
        ASSERT_GE(number, next[thread]) << entry;
        ASSERT_EQ(entry, line(thread, number));
        next[thread] = number + 1;
        ++written;
    }
    EXPECT_EQ(written, static_cast<int>(QueuedBehindFirst(kLineBytes)));
    EXPECT_EQ(written + dropped, kThreads * kLines);
}

// The part of a batch the writer thread has yet to write counts against the queue's bytes: with a whole queue's batch
// stuck in its first piece, the queue holds nothing more.
TEST(DiagnosticLineWriterTest, TheBatchBeingWrittenCountsAgainstTheQueue) {
    Watchdog watchdog(120s);
    StalledOutput output;
    DiagnosticLineWriter::WriteLine("first");
    ASSERT_TRUE(output.WaitUntilStuck());
    constexpr size_t kLineBytes = 1024;
    constexpr size_t kQueued = QueuedBehindFirst(kLineBytes);
    for (size_t i = 0; i < kQueued; ++i) {
        DiagnosticLineWriter::WriteLine(FixedLine("line " + std::to_string(i), kLineBytes));
    }
    // "first" goes out, and the writer thread takes the queue as one batch and waits in its first piece: the batch
    // leaves less room than one line of these.
    output.PassOne();
    ASSERT_TRUE(output.WaitUntilStuck(2));
    for (int i = 0; i < 100; ++i) {
        DiagnosticLineWriter::WriteLine(FixedLine("more " + std::to_string(i), 2 * kLineBytes));
    }
    output.Release();
    DiagnosticLineWriter::Drain();
    DiagnosticLineWriter::WriteLine("after");
    DiagnosticLineWriter::Drain();
    const std::vector<std::string> lines = OutputLines(output.Text());
    ASSERT_EQ(lines.size(), kQueued + 3);
    EXPECT_EQ(lines[kQueued], FixedLine("line " + std::to_string(kQueued - 1), kLineBytes));
    EXPECT_EQ(lines[kQueued + 1], "diagnostic output fell behind: 100 lines dropped");
    EXPECT_EQ(lines.back(), "after");
}

// Threads that write texts of one line and of several (WriteLine, WriteLines) while the output is stuck, more than
// the queue holds: afterwards each thread's lines are in its order, and the notes count every line that did not come,
// a text of several lines as its lines.
TEST(DiagnosticLineWriterTest, EveryLineOfTextsOfSeveralLinesIsWrittenOrNoted) {
    Watchdog watchdog(120s);
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::minstd_rand random(seed);
        const int threads = 1 + static_cast<int>(random() % 6);
        const size_t lineBytes = 200 + random() % 1000;
        // Twice what the queue holds, in all.
        const int lines = static_cast<int>(2 * DiagnosticLineWriter::kMaxQueuedBytes / lineBytes / threads);
        const auto line = [&](int t, int i) {
            return FixedLine(std::to_string(t) + " " + std::to_string(i) + " ", lineBytes);
        };
        StalledOutput output;
        DiagnosticLineWriter::WriteLine("first");
        ASSERT_TRUE(output.WaitUntilStuck());
        std::barrier start(threads);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t, texts = std::minstd_rand(seed * 10 + t)]() mutable {
                start.arrive_and_wait();
                for (int i = 0; i < lines;) {
                    const int count = std::min(lines - i, 1 + static_cast<int>(texts() % 6));
                    if (count == 1) {
                        DiagnosticLineWriter::WriteLine(line(t, i));
                    } else {
                        std::string text;
                        for (int k = 0; k < count; ++k) {
                            text += line(t, i + k) + "\n";
                        }
                        DiagnosticLineWriter::WriteLines(text);
                    }
                    i += count;
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        output.Release();
        DiagnosticLineWriter::Drain();

        const std::string kNote = "diagnostic output fell behind: ";
        int written = 0;
        int noted = 0;
        std::vector<int> next(static_cast<size_t>(threads), 0);
        const std::vector<std::string> all = OutputLines(output.Text());
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front(), "first");
        for (size_t i = 1; i < all.size(); ++i) {
            if (all[i].starts_with(kNote)) {
                noted += std::stoi(all[i].substr(kNote.size()));
                continue;
            }
            const size_t space = all[i].find(' ');
            ASSERT_NE(space, std::string::npos) << all[i];
            const int thread = std::stoi(all[i].substr(0, space));
            const int number = std::stoi(all[i].substr(space + 1));
            ASSERT_EQ(all[i], line(thread, number));
            ASSERT_GE(number, next[static_cast<size_t>(thread)]) << all[i];
            next[static_cast<size_t>(thread)] = number + 1;
            ++written;
        }
        EXPECT_GT(noted, 0);
        EXPECT_EQ(written + noted, threads * lines);
    }
}

TEST(DiagnosticLineWriterTest, ADrainWritesTheNoteOfLinesDroppedAtTheEnd) {
    Watchdog watchdog(120s);
    StalledOutput output;
    DiagnosticLineWriter::WriteLine("first");
    ASSERT_TRUE(output.WaitUntilStuck());
    // Past the byte limit rather than the line limit: one such line fits, a second does not.
    const std::string large(DiagnosticLineWriter::kMaxQueuedBytes / 2 + 10, 'x');
    for (int i = 0; i < 3; ++i) {
        DiagnosticLineWriter::WriteLine(large);
    }
    output.Release();
    DiagnosticLineWriter::Drain();
    const std::vector<std::string> lines = OutputLines(output.Text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], large);
    EXPECT_EQ(lines[2], "diagnostic output fell behind: 2 lines dropped");
}

TEST(DiagnosticLineWriterTest, OneCallIsOneWholeLineAndEachThreadKeepsItsOrder) {
    Watchdog watchdog(120s);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::string text;
    {
        LockedStdoutCapture capture;
        // A line end inside is escaped, so that the line stays one.
        WriteFromThreads(kThreads, kLines,
                         [](int t, int i) { return "thread " + std::to_string(t) + "\nline " + std::to_string(i); });
        text = capture.Text();
    }
    int next[kThreads] = {};
    for (const std::string& line : OutputLines(text)) {
        const size_t mark = line.find("\\nline ");
        ASSERT_NE(mark, std::string::npos) << line;
        const int thread = std::stoi(line.substr(7, mark - 7));
        ASSERT_EQ(std::stoi(line.substr(mark + 7)), next[thread]) << line;
        ++next[thread];
    }
    for (const int count : next) {
        EXPECT_EQ(count, kLines);
    }
}

TEST(DiagnosticLineWriterTest, SeveralLinesOfTheSystemStayTogether) {
    LockedStdoutCapture capture;
    DiagnosticLineWriter::WriteLine("before");
    DiagnosticLineWriter::WriteLines("report\n  one\n  two\n");
    DiagnosticLineWriter::WriteLine("after");
    EXPECT_EQ(capture.Text(), "before\nreport\n  one\n  two\nafter\n");
}

TEST(DiagnosticLineWriterTest, AForkedChildWritesItsOwnLinesAtOnce) {
    DiagnosticLineWriter::WriteLine("from the parent");
    // The writer thread stays behind in the parent: the child writes itself, before its assertion line.
    const auto result = TestSupport::RunInChildProcess([] {
        TERVAN_LOG("queued");
        Tervan::AssertFailed("x", std::nullopt, "void f()", "a.cpp", 1);
    });
    EXPECT_FALSE(result.mExited);
    const std::vector<std::string> lines = OutputLines(result.mOutput);
    ASSERT_EQ(lines.size(), 2u) << result.mOutput;
    EXPECT_TRUE(lines[0].starts_with("queued [ ")) << lines[0];
    EXPECT_EQ(lines[1], "Assert: x [ a.cpp:1: void f() ]");
}

} // namespace
