// What a crash writes of the lines still queued behind an output too slow for them all: the note of those it cuts, and
// the newest lines, the last one always among them.

#include "PipedStandardOutput.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"
#include "tervan_base/diagnostics/detail/CrashBacklog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The newest lines are as many as the output takes in half the time left, at the slowest pace it took the older lines
// at: an output that then takes them at once gets that many, not those of the whole time left.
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
    // Half a second's worth at the reader's pace, the page it may catch up by in each window counted in; the whole
    // second's would be about twice that.
    EXPECT_LT(account.mNewestBytes, 0.7 * kPace) << account.mNewest.size() << " newest lines";
}

} // namespace
