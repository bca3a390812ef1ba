/*
 * Checks how much memory the capture floor is told is available, and what is printed when that
 * figure cannot be read. FakeMemoryTree writes proc and cgroup files into a temporary directory
 * and hands out their paths as roots, so a table of cases can state exact limits and usage
 * whatever the machine holds. One test reads the default roots instead. The last two capture
 * stdout and count the lines about skipped readings, the final one with time points it makes up
 * rather than waits for.
 */
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"
#include "usb_interface_node/detail/AvailableMemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

using Tervan::Graph::Detail::MemoryRoots;
using Tervan::Graph::Detail::ReadAvailableMemoryBytes;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A /proc and a /sys/fs/cgroup of the test's own: file paths relative to each root, and their contents.
class FakeMemoryTree {
public:
    using Files = std::map<std::string, std::string>;

    FakeMemoryTree(const Files& proc, const Files& cgroup) {
        Write("proc", proc);
        Write("cgroup", cgroup);
    }

    // Filled by position: with the two swapped, the reader would look for meminfo in the cgroup
    // tree.
    MemoryRoots Roots() const { return {(mRoot / "proc").string(), (mRoot / "cgroup").string()}; }

private:
    void Write(const std::string& root, const Files& files) {
        // Made even for an empty map, so a case without files has an existing root with nothing in
        // it.
        std::filesystem::create_directories(mRoot / root);
        for (const auto& [path, content] : files) {
            const std::filesystem::path file = mRoot / root / path;
            // An ofstream creates no directories, and paths such as box/job/memory.max are nested.
            std::filesystem::create_directories(file.parent_path());
            // The temporary stream is flushed and closed at the end of this statement, so the
            // content is on disk before a reader opens the file.
            std::ofstream(file) << content;
        }
    }

    TestSupport::TempDirectory mRoot;
};

// The figure is written in whole kibibytes, so 20 GiB becomes 20971520 kB and reads back exactly.
// A count that is no multiple of 1024 would come back smaller than it went in.
std::string MemInfo(uint64_t availableBytes) {
    return "MemTotal:       24000000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
           std::to_string(availableBytes / 1024) + " kB\nBuffers:          200000 kB\n";
}

std::string Bytes(uint64_t count) {
    return std::to_string(count) + "\n";
}

TEST(AvailableMemoryTest, TheMachinesAvailableMemoryIsRead) {
    // Default roots mean the running machine's own files, so only presence and a figure above zero
    // can be expected.
    const auto available = ReadAvailableMemoryBytes(MemoryRoots{});
    ASSERT_TRUE(available.has_value());
    EXPECT_GT(*available, 0u);
}

// The least of MemAvailable and the headroom below every memory limit of the process's cgroup and those above it.
TEST(AvailableMemoryTest, ACgroupLimitCountsWhereItLeavesLessThanTheMachineHas) {
    // Larger than the headroom of the cases that expect a cgroup to decide, so their result cannot
    // come from meminfo by accident.
    const uint64_t machine = 20 * kGiB;
    // Headroom is limit minus usage, with inactive file pages given back: 4 GiB limit, 4 used, 2
    // inactive leaves 2. Usage past the limit gives 0 rather than an unsigned wrap. In the v1 case
    // 6 - 5 + 0.5 gives 1.5 GiB, which takes total_inactive_file and not the inactive_file line
    // before it. In the container case the path from self/cgroup does not exist under the root, so
    // the files at the root itself count: 2 - 0.5 = 1.5 GiB.
    const struct {
        const char* mCase;
        FakeMemoryTree::Files mProc;
        FakeMemoryTree::Files mCgroup;
        std::optional<uint64_t> mAvailable;
    } cases[] = {
        {"no cgroup file", {{"meminfo", MemInfo(machine)}}, {}, machine},
        {"v2, own limit",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/box/job\n"}},
         {{"box/job/memory.max", Bytes(4 * kGiB)}, {"box/job/memory.current", Bytes(3 * kGiB)}},
         1 * kGiB},
        {"v2, no limit",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/box/job\n"}},
         {{"box/job/memory.max", "max\n"}, {"box/job/memory.current", Bytes(3 * kGiB)}},
         machine},
        {"v2, a limit with more headroom than the machine has",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/box\n"}},
         {{"box/memory.max", Bytes(64 * kGiB)}, {"box/memory.current", Bytes(1 * kGiB)}},
         machine},
        {"v2, inactive file pages are not counted as used",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/box\n"}},
         {{"box/memory.max", Bytes(4 * kGiB)},
          {"box/memory.current", Bytes(4 * kGiB)},
          {"box/memory.stat", "anon 1073741824\nfile 3221225472\nactive_file 1073741824\ninactive_file 2147483648\n"}},
         2 * kGiB},
        {"v2, the limit is on a cgroup above",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/slice/box/job\n"}},
         {{"slice/box/job/memory.max", "max\n"},
          {"slice/box/job/memory.current", Bytes(1 * kGiB)},
          {"slice/memory.max", Bytes(8 * kGiB)},
          {"slice/memory.current", Bytes(5 * kGiB)}},
         3 * kGiB},
        {"v2, in a container whose mount starts at its own cgroup",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/docker/0123abcd\n"}},
         {{"memory.max", Bytes(2 * kGiB)}, {"memory.current", Bytes(kGiB / 2)}},
         kGiB + kGiB / 2},
        {"v2, usage past the limit",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "0::/box\n"}},
         {{"box/memory.max", Bytes(1 * kGiB)}, {"box/memory.current", Bytes(2 * kGiB)}},
         0},
        {"v1",
         {{"meminfo", MemInfo(machine)},
          {"self/cgroup", "12:pids:/box\n4:cpu,cpuacct:/box\n3:memory:/box\n1:name=systemd:/box\n"}},
         {{"memory/box/memory.limit_in_bytes", Bytes(6 * kGiB)},
          {"memory/box/memory.usage_in_bytes", Bytes(5 * kGiB)},
          {"memory/box/memory.stat", "cache 1073741824\ninactive_file 1\ntotal_inactive_file 536870912\n"},
          {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/memory.usage_in_bytes", Bytes(9 * kGiB)}},
         kGiB + kGiB / 2},
        {"v1 without a limit",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "3:memory:/box\n"}},
         {{"memory/box/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/box/memory.usage_in_bytes", Bytes(5 * kGiB)}},
         machine},
        {"v1 memory controller beside the unified hierarchy",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "5:memory:/box\n0::/box\n"}},
         {{"memory/box/memory.limit_in_bytes", Bytes(3 * kGiB)},
          {"memory/box/memory.usage_in_bytes", Bytes(1 * kGiB)},
          {"box/memory.max", Bytes(1 * kGiB)},
          {"box/memory.current", Bytes(1 * kGiB)}},
         2 * kGiB},
        // Where the two hierarchies name different cgroups, the one that holds the memory controller counts.
        {"v1 memory controller beside the unified hierarchy, in cgroups of their own",
         {{"meminfo", MemInfo(machine)}, {"self/cgroup", "5:memory:/user.slice/job\n0::/init.scope\n"}},
         {{"memory/user.slice/job/memory.limit_in_bytes", Bytes(3 * kGiB)},
          {"memory/user.slice/job/memory.usage_in_bytes", Bytes(1 * kGiB)},
          {"init.scope/memory.max", Bytes(1 * kGiB)},
          {"init.scope/memory.current", Bytes(1 * kGiB)}},
         2 * kGiB},
        {"no meminfo: nothing is read, whatever the cgroup says",
         {{"self/cgroup", "0::/box\n"}},
         {{"box/memory.max", Bytes(4 * kGiB)}, {"box/memory.current", Bytes(1 * kGiB)}},
         std::nullopt},
        {"a meminfo without MemAvailable",
         {{"meminfo", "MemTotal:       24000000 kB\nMemFree:         9000000 kB\nBuffers:          200000 kB\n"}},
         {},
         std::nullopt},
        // A figure in another unit, or in none, is not taken for kibibytes.
        {"MemAvailable in another unit",
         {{"meminfo", "MemTotal: 24000 MB\nMemAvailable: 20000 MB\n"}},
         {},
         std::nullopt},
        {"MemAvailable without a unit", {{"meminfo", "MemAvailable: 20000000\n"}}, {}, std::nullopt},
    };
    for (const auto& [name, proc, cgroup, available] : cases) {
        // A new tree for each case keeps the files of one from being read in the next.
        const FakeMemoryTree tree(proc, cgroup);
        EXPECT_EQ(ReadAvailableMemoryBytes(tree.Roots()), available) << name;
    }
}

// A reading that cannot be made is skipped, and the floor stays on; the line says so.
TEST(AvailableMemoryTest, AnUnreadableFigureSkipsTheReadingWithALine) {
    TestSupport::LockedStdoutCapture capture;
    // Both roots exist but are empty, so there is no meminfo to read.
    const FakeMemoryTree tree({}, {});
    EXPECT_EQ(Tervan::Graph::Detail::ReadAvailableMemoryForFloor(tree.Roots()), std::nullopt);
    // The second call also returns nothing but must add no line: the limit on lines holds across
    // calls, though the caller passes no notice.
    EXPECT_EQ(Tervan::Graph::Detail::ReadAvailableMemoryForFloor(tree.Roots()), std::nullopt);
    const auto lines = capture.LinesStartingWith("The capture memory floor ");
    // Must be fatal, since lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    // The expected text stops at the opening bracket, so what the line carries after it is not
    // compared.
    EXPECT_THAT(lines[0], ::testing::StartsWith("The capture memory floor skips this reading: the available memory "
                                                "cannot be read (MemAvailable of " +
                                                tree.Roots().mProc +
                                                "/meminfo); the floor stays on for the readings that follow [ "));
}

// The first reading skipped is said at once; later ones, a later outage too, at most once a minute, with how many
// were skipped since the line before.
TEST(AvailableMemoryTest, SkippedReadingsAreSaidAtMostOnceAMinuteWithTheirCount) {
    using namespace std::chrono_literals;
    TestSupport::LockedStdoutCapture capture;
    Tervan::Graph::Detail::SkippedReadingNotice notice;
    // An arbitrary start; the notice is given its times, so the test spans a minute without
    // sleeping.
    const std::chrono::steady_clock::time_point start(1h);
    notice.Skipped("/p", start);
    notice.Skipped("/p", start + 50ms);
    // A later outage, within the minute.
    notice.Skipped("/p", start + 30s);
    // 61 s after the first line, so a line is due again. Its count of 3 covers the readings at 50
    // ms and 30 s and this one.
    notice.Skipped("/p", start + 61s);
    // Only one second after the second line, so it stays silent; ElementsAre below fails on a
    // third line.
    notice.Skipped("/p", start + 62s);
    // The tail both lines share; the count, where there is one, stands between the opening words
    // and this.
    const std::string cause =
        ": the available memory cannot be read (MemAvailable of /p/meminfo); the floor stays on "
        "for the readings that follow [ ";
    EXPECT_THAT(
        capture.LinesStartingWith("The capture memory floor "),
        ::testing::ElementsAre(
            ::testing::StartsWith("The capture memory floor skips this reading" + cause),
            ::testing::StartsWith(
                "The capture memory floor skips this reading (3 skipped since the last line like this)" + cause)));
}

} // namespace
