#include "usb_interface_node/detail/AvailableMemory.h"

#include "tervan_base/diagnostics/Assert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace Tervan::Graph::Detail {

namespace {

// Every file read here is far smaller: meminfo is about 1.5 KB, a cgroup's memory.stat about 1 KB.
constexpr size_t kLargestFile = 16 * 1024;

std::optional<std::string> ReadSmallFile(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    std::string text(kLargestFile, '\0');
    size_t length = 0;
    bool failed = false;
    while (length < text.size()) {
        const ssize_t got = ::read(file, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        length += static_cast<size_t>(got);
    }
    ::close(file);
    if (failed) {
        return std::nullopt;
    }
    text.resize(length);
    return text;
}

std::optional<uint64_t> ParseCount(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// The number after `key` on the line that starts with it ("MemAvailable:", "inactive_file"), spaces skipped, and
// what follows the number.
std::optional<uint64_t> FindKeyedCount(std::string_view content, std::string_view key, std::string_view* rest) {
    size_t at = 0;
    while (at < content.size()) {
        const size_t end = std::min(content.find('\n', at), content.size());
        std::string_view line = content.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && key.back() != ':')) {
            continue;
        }
        line.remove_prefix(key.size());
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        uint64_t value = 0;
        const auto [number, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc() || number == line.data()) {
            return std::nullopt;
        }
        *rest = line.substr(static_cast<size_t>(number - line.data()));
        return value;
    }
    return std::nullopt;
}

std::optional<uint64_t> ReadMemAvailable(const std::string& proc) {
    const std::optional<std::string> content = ReadSmallFile(proc + "/meminfo");
    if (!content) {
        return std::nullopt;
    }
    std::string_view unit;
    const std::optional<uint64_t> kibibytes = FindKeyedCount(*content, "MemAvailable:", &unit);
    if (!kibibytes || unit != " kB" || *kibibytes > std::numeric_limits<uint64_t>::max() / 1024) {
        return std::nullopt;
    }
    return *kibibytes * 1024;
}

// The files of one cgroup hierarchy's memory controller.
struct CgroupFiles {
    std::string mMount;
    std::string_view mLimit;
    std::string_view mUsage;
    // The memory.stat line of the file pages the kernel reclaims first: those of the cgroup and the ones below it.
    std::string_view mInactiveFile;
};

// The headroom below the memory limit of the cgroup at `path` under the hierarchy; none where it sets no limit ("max",
// or a file it lacks, as the root has) or its figures cannot be read. The usage counts the page cache, which the
// kernel reclaims before it ends a process at the limit: its inactive file pages are not counted as used, as
// container tools count a cgroup's working set; otherwise a cgroup whose page cache has grown to its limit (after
// files were written) would show no headroom at all.
std::optional<uint64_t> ReadCgroupHeadroom(const CgroupFiles& files, const std::string& path) {
    const std::string directory = files.mMount + (path == "/" ? "" : path) + "/";
    const std::optional<std::string> limitText = ReadSmallFile(directory + std::string(files.mLimit));
    if (!limitText) {
        return std::nullopt;
    }
    // A v1 cgroup without a limit shows a number near 2^63, which leaves a headroom that no machine's memory reaches.
    const std::optional<uint64_t> limit = ParseCount(*limitText);
    const std::optional<std::string> usageText = ReadSmallFile(directory + std::string(files.mUsage));
    const std::optional<uint64_t> usage = usageText ? ParseCount(*usageText) : std::nullopt;
    if (!limit || !usage) {
        return std::nullopt;
    }
    uint64_t used = *usage;
    if (const std::optional<std::string> stat = ReadSmallFile(directory + "memory.stat")) {
        std::string_view rest;
        if (const auto inactive = FindKeyedCount(*stat, files.mInactiveFile, &rest)) {
            used -= std::min(used, *inactive);
        }
    }
    return *limit > used ? *limit - used : 0;
}

// The least headroom of the process's cgroup and the cgroups above it, in the hierarchy that holds the memory
// controller; none where no limit is set.
std::optional<uint64_t> ReadCgroupsHeadroom(const MemoryRoots& roots) {
    const std::optional<std::string> content = ReadSmallFile(roots.mProc + "/self/cgroup");
    if (!content) {
        return std::nullopt;
    }
    // Lines of "hierarchy:controllers:path". A v1 hierarchy that lists "memory" holds the controller; otherwise the
    // unified hierarchy's line "0::path" does.
    std::optional<std::string> v1Path;
    std::optional<std::string> v2Path;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view hierarchy = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (!path.starts_with('/')) {
            continue;
        }
        if (hierarchy == "0" && controllers.empty()) {
            v2Path = std::string(path);
            continue;
        }
        for (std::string_view names = controllers; !names.empty();) {
            const size_t comma = std::min(names.find(','), names.size());
            if (names.substr(0, comma) == "memory") {
                v1Path = std::string(path);
            }
            names.remove_prefix(std::min(comma + 1, names.size()));
        }
    }
    const CgroupFiles files = v1Path ? CgroupFiles{roots.mCgroup + "/memory", "memory.limit_in_bytes",
                                                   "memory.usage_in_bytes", "total_inactive_file"}
                                     : CgroupFiles{roots.mCgroup, "memory.max", "memory.current", "inactive_file"};
    std::string path = v1Path ? *v1Path : v2Path ? *v2Path : std::string();
    if (path.empty()) {
        return std::nullopt;
    }
    // Every cgroup from the process's own up to the root of the mount: the kernel holds each to its limit. Inside a
    // container the mount's root is the container's own cgroup, and the path named may not exist below it.
    std::optional<uint64_t> least;
    while (true) {
        if (const std::optional<uint64_t> headroom = ReadCgroupHeadroom(files, path)) {
            least = std::min(least.value_or(*headroom), *headroom);
        }
        if (path == "/") {
            return least;
        }
        const size_t slash = path.find_last_of('/');
        path.resize(slash == 0 ? 1 : slash);
    }
}

std::string RootFromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

} // namespace

std::optional<uint64_t> ReadAvailableMemoryBytes(const MemoryRoots& roots) {
    const std::optional<uint64_t> available = ReadMemAvailable(roots.mProc);
    if (!available) {
        return std::nullopt;
    }
    const std::optional<uint64_t> headroom = ReadCgroupsHeadroom(roots);
    return headroom ? std::min(*available, *headroom) : *available;
}

void SkippedReadingNotice::Skipped(const std::string& proc, std::chrono::steady_clock::time_point now) {
    uint64_t skipped = 0;
    {
        std::lock_guard lock(mMutex);
        ++mSkipped;
        // Bounded, since a check runs every 50 ms while a capture runs; a later outage is still told.
        if (mTold && now - mToldAt < kInterval) {
            return;
        }
        mTold = true;
        mToldAt = now;
        skipped = std::exchange(mSkipped, 0);
    }
    const std::string count =
        skipped == 1 ? std::string() : " (" + std::to_string(skipped) + " skipped since the last line like this)";
    TERVAN_LOG("The capture memory floor skips this reading" + count +
               ": the available memory cannot be read (MemAvailable of " + proc +
               "/meminfo); the floor stays on for the readings that follow");
}

std::optional<uint64_t> ReadAvailableMemoryForFloor(const MemoryRoots& roots) {
    const std::optional<uint64_t> available = ReadAvailableMemoryBytes(roots);
    if (!available) {
        // Never destroyed: a check may still run while the process ends.
        static auto* const notice = new SkippedReadingNotice;
        notice->Skipped(roots.mProc, std::chrono::steady_clock::now());
    }
    return available;
}

const MemoryRoots& ServerMemoryRoots() {
    static const MemoryRoots roots{RootFromEnvironment("VELOCORE_CAPTURE_MEMORY_PROC_ROOT", "/proc"),
                                   RootFromEnvironment("VELOCORE_CAPTURE_MEMORY_CGROUP_ROOT", "/sys/fs/cgroup")};
    return roots;
}

} // namespace Tervan::Graph::Detail
