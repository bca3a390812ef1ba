// What a crash writes of the lines still queued behind an output too slow for them all: the note of those it cuts, and
// the newest lines, the last one always among them; a second note before the last line for those of the newest lines an
// output that slowed down did not take.

#include "PipedStandardOutput.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"
#include "tervan_base/diagnostics/detail/CrashBacklog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using DiagnosticsTestSupport::PipedStandardOutput;
using Tervan::Detail::BoundedStandardOutput;
using Tervan::Detail::CrashBacklog;
using Tervan::Detail::DroppedNoteAt;
using Clock = std::chrono::steady_clock;

std::string BacklogLine(int i) {
    return "backlog " + std::to_string(i) + " " + std::string(90, '.');
}

// `lines` backlog lines, each with its line end.
std::string BacklogText(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += BacklogLine(i) + "\n";
    }
    return text;
}

constexpr std::string_view kNote = "diagnostic output fell behind: ";

// What a reader of a crash's backlog got: the backlog's lines in order up to a note, the note's count, and the lines
// after it, which must be the backlog's last ones.
struct CrashAccount {
    std::vector<int> mOlder;
    uint64_t mNoted = 0;
    std::vector<int> mNewest;
    size_t mNewestBytes = 0;
    bool mWellFormed = true;
};

CrashAccount Account(const std::string& text) {
    CrashAccount account;
    bool noted = false;
    for (const std::string& line : TestSupport::OutputLines(text)) {
        if (!noted && line.starts_with(kNote)) {
            account.mNoted = std::stoull(line.substr(kNote.size()));
            noted = true;
            continue;
        }
        int i = -1;
        if (std::sscanf(line.c_str(), "backlog %d ", &i) != 1 || line != BacklogLine(i)) {
            account.mWellFormed = false;
            continue;
        }
        (noted ? account.mNewest : account.mOlder).push_back(i);
        account.mNewestBytes += noted ? line.size() + 1 : 0;
    }
    account.mWellFormed = account.mWellFormed && (text.empty() || text.back() == '\n');
    return account;
}

// Whether the lines of `account` are the first ones in order, then, after the note, the last ones in order, and every
// one of `lines` is read or noted.
void ExpectOlderNoteNewest(const CrashAccount& account, int lines) {
    EXPECT_TRUE(account.mWellFormed);
    for (size_t k = 0; k < account.mOlder.size(); ++k) {
        ASSERT_EQ(account.mOlder[k], static_cast<int>(k));
    }
    ASSERT_FALSE(account.mNewest.empty()) << "no line after the note";
    for (size_t k = 0; k < account.mNewest.size(); ++k) {
        ASSERT_EQ(account.mNewest[k], lines - static_cast<int>(account.mNewest.size() - k));
    }
    EXPECT_EQ(account.mOlder.size() + account.mNoted + account.mNewest.size(), static_cast<uint64_t>(lines));
}

// A crash that finds no time left for the older lines (an earlier path of the same crash spent it) measures no pace of
// the output: it still writes the note and the last line, which explains the crash.
TEST(CrashBacklogTest, WithNoTimeForTheOlderLinesTheNoteAndTheLastLineAreWritten) {
    TestSupport::Watchdog watchdog(60s);
    constexpr int kLines = 1000;
    const std::string text = BacklogText(kLines);
    const std::vector<DroppedNoteAt> notes;
    PipedStandardOutput output(64 << 10, PipedStandardOutput::AtOnce);
    {
        BoundedStandardOutput standardOutput;
        CrashBacklog({}, {text.data(), 0, text.size(), &notes, kLines})
            .Write(standardOutput, 0, false, Clock::now() + Tervan::Detail::kCrashNewestLinesTime);
    }
    const CrashAccount account = Account(output.Finish());
    EXPECT_TRUE(account.mOlder.empty());
    EXPECT_EQ(account.mNoted, static_cast<uint64_t>(kLines - 1));
    EXPECT_EQ(account.mNewest, std::vector<int>{kLines - 1});
}

// The newest lines are as many as the output takes in half the time left, at the pace it took the older lines at: an
// output that then takes them at once gets that many, not those of the whole time left.
TEST(CrashBacklogTest, TheNewestLinesFillHalfTheTimeLeftAtThePaceOfTheOlderOnes) {
    TestSupport::Watchdog watchdog(60s);
    constexpr int kLines = 6000;
    // 100 KB/s until the note, catching up at most a page after a delay, then at once.
    constexpr double kPace = 100e3;
    const std::string text = BacklogText(kLines);
    const std::vector<DroppedNoteAt> notes;
    const Clock::time_point start = Clock::now();
    PipedStandardOutput output(64 << 10, [&, skipped = 0.0](const std::string& read) mutable -> size_t {
        if (read.find(kNote) != std::string::npos) {
            return 4096;
        }
        const double behind =
            kPace * std::chrono::duration<double>(Clock::now() - start).count() - skipped - static_cast<double>(read.size());
        if (behind > 4096) {
            skipped += behind - 4096;
        }
        return behind < 1 ? 0 : static_cast<size_t>(std::min(behind, 4096.0));
    });
    {
        BoundedStandardOutput standardOutput;
        CrashBacklog({}, {text.data(), 0, text.size(), &notes, kLines})
            .Write(standardOutput, 0, false, Clock::now() + 2 * Tervan::Detail::kCrashNewestLinesTime);
    }
    const CrashAccount account = Account(output.Finish());
    ExpectOlderNoteNewest(account, kLines);
    // Half a second's worth at the reader's pace, the page it may catch up by counted in; the whole
    // second's would be about twice that.
    EXPECT_LT(account.mNewestBytes, 0.7 * kPace) << account.mNewest.size() << " newest lines";
}

// An output that is gone takes nothing, and the crash does not wait for it: it ends as soon as it has found that out,
// not once the part of its bound kept for the older lines is over.
TEST(CrashBacklogTest, AnOutputThatIsGoneHoldsTheCrashUpNot) {
    TestSupport::Watchdog watchdog(60s);
    constexpr int kLines = 1000;
    const std::string text = BacklogText(kLines);
    const std::vector<DroppedNoteAt> notes;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + 10s;
    {
        // Standard output a pipe whose reader has closed it.
        DiagnosticsTestSupport::StandardOutputPipe gone;
        close(gone.ReadEnd());
        BoundedStandardOutput standardOutput;
        CrashBacklog({}, {text.data(), 0, text.size(), &notes, kLines}).Write(standardOutput, 7, false, deadline);
    }
    EXPECT_LT(Clock::now() - start, (deadline - Tervan::Detail::kCrashNewestLinesTime - start) / 2);
}

// A backlog of lines and notes of dropped lines in two parts, as a crash finds it: the rest of the writer thread's
// batch (after what it wrote of it) and the queue. Its units in order, what is left to write of it: a line ("random
// <unit>" and dots) is one line, a note counts the lines it counts.
struct RandomBacklog {
    std::string mBatch;
    size_t mBatchWritten = 0;
    std::vector<DroppedNoteAt> mBatchNotes;
    std::string mQueue;
    std::vector<DroppedNoteAt> mQueueNotes;
    std::vector<std::string> mUnits; // each with its line end
    std::vector<uint64_t> mWeights;
    uint64_t mLines[2] = {};
};

RandomBacklog MakeRandomBacklog(std::minstd_rand& random) {
    const auto pick = [&](size_t low, size_t high) { return low + random() % (high - low + 1); };
    RandomBacklog backlog;
    // What the writer thread wrote of its batch before the crash.
    for (size_t i = pick(0, 3); i > 0; --i) {
        backlog.mBatch += "written " + std::string(pick(10, 200), '.') + "\n";
    }
    backlog.mBatchWritten = backlog.mBatch.size();
    const size_t units = pick(200, 3000);
    const size_t inBatch = pick(0, units / 2);
    for (size_t unit = 0; unit < units; ++unit) {
        const int part = unit < inBatch ? 0 : 1;
        std::string& text = part == 0 ? backlog.mBatch : backlog.mQueue;
        const bool last = unit + 1 == units;
        std::string& line = backlog.mUnits.emplace_back();
        if (!last && pick(0, 14) == 0) {
            const uint64_t lines = pick(1, 50);
            line = std::string(kNote) + std::to_string(lines) + " lines dropped\n";
            (part == 0 ? backlog.mBatchNotes : backlog.mQueueNotes).push_back({text.size() + line.size(), lines});
            backlog.mWeights.push_back(lines);
        } else {
            // Mostly lines of a few dozen bytes, now and then one longer than the output takes in one write; the last
            // one short, as a line that explains a crash is.
            const size_t bytes = last ? pick(20, 200) : pick(0, 19) == 0 ? pick(3000, 7000) : pick(10, 300);
            line = "random " + std::to_string(unit) + " ";
            line.resize(std::max(line.size(), bytes), '.');
            line += '\n';
            backlog.mWeights.push_back(1);
        }
        text += line;
        backlog.mLines[part] += backlog.mWeights.back();
    }
    return backlog;
}

// Checks what a reader got of `backlog` and `dropped` lines dropped after it: its lines in order, each read whole or
// cut short just before a note; the notes between two lines read (before the first, after the last) counting exactly
// the units between them, and, in one place, the lines dropped after the backlog; the last line read.
void ExpectEveryUnitReadOrCounted(const std::string& text, const RandomBacklog& backlog, uint64_t dropped) {
    const auto lines = TestSupport::OutputLines(text);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << "a last line without its line end";
    uint64_t noted = 0; // by the notes since the last line read
    size_t next = 0;    // the unit after the last line read
    bool droppedCounted = dropped == 0;
    bool cut = false; // the line before was cut short
    const auto gap = [&](size_t end) {
        uint64_t weight = 0;
        for (size_t unit = next; unit < end; ++unit) {
            weight += backlog.mWeights[unit];
        }
        if (!droppedCounted && noted == weight + dropped) {
            droppedCounted = true;
        } else {
            EXPECT_EQ(noted, weight) << "the notes before unit " << end;
        }
        noted = 0;
    };
    for (const std::string& line : lines) {
        const bool note = line.starts_with(kNote) && line.ends_with(" lines dropped");
        if (cut) {
            ASSERT_TRUE(note) << "a line cut short without a note after it: " << line.substr(0, 80);
            cut = false;
        }
        if (note) {
            noted += std::stoull(line.substr(kNote.size()));
            continue;
        }
        size_t unit = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "random %zu ", &unit), 1) << line.substr(0, 80);
        ASSERT_TRUE(unit >= next && unit < backlog.mUnits.size()) << "out of order: " << line.substr(0, 80);
        const std::string& whole = backlog.mUnits[unit];
        if (line.size() + 1 == whole.size() && whole.starts_with(line)) {
            gap(unit);
            next = unit + 1;
        } else {
            ASSERT_TRUE(whole.starts_with(line)) << "torn: " << line.substr(0, 80);
            cut = true;
        }
    }
    EXPECT_FALSE(cut) << "the output ends with a line cut short";
    EXPECT_EQ(next, backlog.mUnits.size()) << "the last line";
    gap(backlog.mUnits.size());
    EXPECT_TRUE(droppedCounted) << "the lines dropped after the backlog";
}

// A pipe's reader at `pace` bytes a second, then, from `switchAfter` on, at `thenPace`, catching up a page at most
// after a delay; once `written` is true, at once.
DiagnosticsTestSupport::PipedStandardOutput::Allowance PacedThenSwitched(double pace,
                                                                         Clock::duration switchAfter,
                                                                         double thenPace,
                                                                         const std::atomic<bool>& written) {
    return [=, &written, start = Clock::time_point(), from = 0.0,
            switched = false](const std::string& read) mutable -> size_t {
        if (written.load()) {
            return 4096;
        }
        const Clock::time_point now = Clock::now();
        if (start == Clock::time_point()) {
            start = now;
        }
        if (!switched && now - start >= switchAfter) {
            switched = true;
            pace = thenPace;
            start = now;
            from = static_cast<double>(read.size());
        }
        const double paced = pace * std::chrono::duration<double>(now - start).count();
        double behind = from + paced - static_cast<double>(read.size());
        if (behind > 4096) {
            // What it could have read meanwhile is not made up for beyond a page.
            from = static_cast<double>(read.size()) + 4096 - paced;
            behind = 4096;
        }
        return behind < 1 ? 0 : static_cast<size_t>(behind);
    };
}

// Random backlogs, some with lines longer than the output takes in one write, behind pipes of one page and more, read
// at a pace that changes about when the crash has sized the newest lines by it, slowing down or speeding up: whatever
// the reader does, every line is read whole or counted by a note where it would have stood, and the last line is read.
TEST(CrashBacklogTest, EveryUnitOfARandomBacklogIsReadOrCountedWhereItStood) {
    TestSupport::Watchdog watchdog(120s);
    // The part of the bound kept for the older lines; the reader's pace changes around its end.
    constexpr auto kOlderLinesTime = 400ms;
    struct Reader {
        double mPace;
        double mThenPace;
    };
    const Reader readers[] = {{40e3, 2e3}, {200e3, 2e3}, {2e3, 2e3}, {10e3, 1e9}, {1e9, 1e9}, {40e3, 10e3}};
    const int pipeBytes[] = {4096, 16384, 65536};
    const uint64_t droppedAfter[] = {0, 3, 1000};
    std::minstd_rand random(1102);
    const auto pick = [&](size_t low, size_t high) { return low + random() % (high - low + 1); };
    for (const Reader& reader : readers) {
        const RandomBacklog backlog = MakeRandomBacklog(random);
        const double pace = reader.mPace;
        const auto switchAfter = kOlderLinesTime + std::chrono::milliseconds(pick(0, 200)) - 100ms;
        const double thenPace = reader.mThenPace;
        const int bytes = pipeBytes[pick(0, 2)];
        const uint64_t dropped = droppedAfter[pick(0, 2)];
        SCOPED_TRACE(std::to_string(backlog.mUnits.size()) + " units, " + std::to_string(pace) + " B/s, then from " +
                     std::to_string(switchAfter.count()) + " ms " + std::to_string(thenPace) + " B/s, a pipe of " +
                     std::to_string(bytes) + " bytes, " + std::to_string(dropped) + " dropped after");
        std::atomic<bool> written{false};
        DiagnosticsTestSupport::PipedStandardOutput output(bytes,
                                                           PacedThenSwitched(pace, switchAfter, thenPace, written));
        {
            BoundedStandardOutput standardOutput;
            CrashBacklog({backlog.mBatch.data(), backlog.mBatchWritten, backlog.mBatch.size(), &backlog.mBatchNotes,
                          backlog.mLines[0]},
                         {backlog.mQueue.data(), 0, backlog.mQueue.size(), &backlog.mQueueNotes, backlog.mLines[1]})
                .Write(standardOutput, dropped, false,
                       Clock::now() + Tervan::Detail::kCrashNewestLinesTime + kOlderLinesTime);
        }
        written = true;
        ExpectEveryUnitReadOrCounted(output.Finish(), backlog, dropped);
    }
}

} // namespace
