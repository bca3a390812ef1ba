#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Tervan::Graph::Detail {

// Where the memory figures are read from: the proc file system and the mount point of the cgroup file system.
struct MemoryRoots {
    std::string mProc = "/proc";
    std::string mCgroup = "/sys/fs/cgroup";
};

// The memory the process can still take before the kernel ends it: MemAvailable of <proc>/meminfo, or less where a
// memory limit is set on the process's cgroup (as <proc>/self/cgroup names it) or on a cgroup above it: then the
// least headroom of those limits, a limit less the memory its cgroup uses (cgroup v2 memory.max and memory.current,
// v1 memory.limit_in_bytes and memory.usage_in_bytes under <cgroup>/memory; the inactive file pages of memory.stat,
// which the kernel reclaims before it ends anything, not counted as used). None when <proc>/meminfo or its
// MemAvailable line cannot be read: a cgroup alone does not tell what the machine has left, and the free memory the
// kernel also reports leaves out the page cache it would reclaim, so it would end captures for nothing.
std::optional<uint64_t> ReadAvailableMemoryBytes(const MemoryRoots& roots);

// Says on the log that the capture memory floor skips a reading it could not make: the first such reading at once, and
// later ones at most once per kInterval, each line after the first counting the readings skipped since the line
// before. The floor stays on: the next reading that can be made is checked as usual. Thread-safe.
class SkippedReadingNotice {
public:
    static constexpr std::chrono::seconds kInterval{60};

    // A reading of `proc`/meminfo, at `now`, could not be made.
    void Skipped(const std::string& proc, std::chrono::steady_clock::time_point now);

private:
    std::mutex mMutex; // guards the members below; a leaf lock
    bool mTold = false;
    std::chrono::steady_clock::time_point mToldAt;
    uint64_t mSkipped = 0; // since the last line
};

// As ReadAvailableMemoryBytes; a reading that cannot be made is said on the log by the process's SkippedReadingNotice.
std::optional<uint64_t> ReadAvailableMemoryForFloor(const MemoryRoots& roots);

// The roots the server reads: /proc and /sys/fs/cgroup, each replaced by VELOCORE_CAPTURE_MEMORY_PROC_ROOT or
// VELOCORE_CAPTURE_MEMORY_CGROUP_ROOT where set (the tests point them at a tree of their own). Read once per process.
const MemoryRoots& ServerMemoryRoots();

} // namespace Tervan::Graph::Detail
