#include "usb_interface_node/detail/CaptureMemoryWatch.h"

#include "tervan_base/diagnostics/Assert.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace Tervan::Graph::Detail {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Floors up to this many MiB still fit a byte count.
constexpr uint64_t kLargestFloorMiB = (uint64_t{1} << 44) - 1;

std::optional<uint64_t> ReadMemAvailable() {
    const int file = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    // The line comes third, well inside the first kilobyte.
    char text[4096];
    size_t length = 0;
    while (length < sizeof(text)) {
        const ssize_t got = ::read(file, text + length, sizeof(text) - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    ::close(file);
    const std::string_view content(text, length);
    constexpr std::string_view kKey = "MemAvailable:";
    size_t at = content.starts_with(kKey) ? 0 : content.find(std::string("\n") + std::string(kKey));
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    at = content.find_first_not_of(' ', at + (at == 0 ? 0 : 1) + kKey.size());
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t kibibytes = 0;
    const auto [end, error] = std::from_chars(content.data() + at, content.data() + content.size(), kibibytes);
    if (error != std::errc() ||
        !std::string_view(end, static_cast<size_t>(content.data() + content.size() - end)).starts_with(" kB")) {
        return std::nullopt;
    }
    return kibibytes * 1024;
}

// Guards gProbe; a leaf lock.
std::mutex gProbeMutex;
CaptureMemoryWatch::Probe gProbe;

std::optional<uint64_t> ReadThroughProbe() {
    CaptureMemoryWatch::Probe probe;
    {
        std::lock_guard lock(gProbeMutex);
        probe = gProbe;
    }
    return probe ? probe() : ReadAvailableMemoryBytes();
}

} // namespace

std::optional<uint64_t> ReadAvailableMemoryBytes() {
    if (const auto available = ReadMemAvailable()) {
        return available;
    }
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return std::nullopt;
    }
    return (uint64_t{info.freeram} + info.bufferram) * info.mem_unit;
}

std::optional<uint64_t> ParseMemoryFloorMiB(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view digits(text);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mebibytes);
    if (error != std::errc() || end != digits.data() + digits.size() || mebibytes > kLargestFloorMiB) {
        return std::nullopt;
    }
    return mebibytes * kMiB;
}

CaptureMemoryWatch::CaptureMemoryWatch(std::shared_ptr<Clock> clock, FloorReached onFloorReached)
    : mClock(std::move(clock)), mOnFloorReached(std::move(onFloorReached)) {}

CaptureMemoryWatch::~CaptureMemoryWatch() {
    Stop();
}

uint64_t CaptureMemoryWatch::FloorBytes() {
    static const uint64_t floor = [] {
        const char* text = std::getenv("VELOCORE_CAPTURE_MEMORY_FLOOR_MIB");
        if (text == nullptr) {
            return kDefaultFloorMiB * kMiB;
        }
        if (const auto parsed = ParseMemoryFloorMiB(text)) {
            return *parsed;
        }
        const std::string kept = std::to_string(kDefaultFloorMiB);
        TERVAN_LOG(
            "VELOCORE_CAPTURE_MEMORY_FLOOR_MIB is not a whole number of MiB below 2^44; the capture memory floor "
            "stays " +
            kept + " MiB");
        return kDefaultFloorMiB * kMiB;
    }();
    return floor;
}

void CaptureMemoryWatch::SetProbe(Probe probe) {
    std::lock_guard lock(gProbeMutex);
    gProbe = std::move(probe);
}

void CaptureMemoryWatch::Start(uint64_t capture) {
    Stop();
    if (FloorBytes() == 0) {
        return;
    }
    std::lock_guard lock(mMutex);
    mActive = true;
    mCapture = capture;
    Arm(capture);
}

void CaptureMemoryWatch::Stop() {
    int64_t alarm = 0;
    {
        std::lock_guard lock(mMutex);
        mActive = false;
        alarm = std::exchange(mAlarmId, 0);
    }
    // Waits for a check that is running; that check finds the watch inactive and sets no further alarm.
    if (alarm != 0) {
        mClock->CancelAlarm(alarm);
    }
}

void CaptureMemoryWatch::Arm(uint64_t capture) {
    mAlarmId = mClock->SetAlarm(mClock->Now() + kCheckIntervalNs, [this, capture] { Check(capture); });
}

void CaptureMemoryWatch::Check(uint64_t capture) {
    const std::optional<uint64_t> available = ReadThroughProbe();
    const uint64_t floor = FloorBytes();
    {
        std::lock_guard lock(mMutex);
        if (!mActive || mCapture != capture) {
            return;
        }
        if (!available || *available >= floor) {
            Arm(capture);
            return;
        }
        // mAlarmId stays this alarm's, so that Stop waits for the report below.
        mActive = false;
    }
    mOnFloorReached(capture, *available, floor);
}

} // namespace Tervan::Graph::Detail
