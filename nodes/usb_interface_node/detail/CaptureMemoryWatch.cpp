/*
 * Polls the available memory while a capture runs and reports once when a reading falls below a
 * configured floor. Start arms one clock alarm; its callback Check reads the memory through a
 * replaceable probe, then either arms the next alarm or ends the watch and calls the report.
 * mActive and mCapture, under mMutex, decide whether a late check still counts. The probe and the
 * test hook are process-wide, shared by the watches under a mutex of their own.
 */
#include "usb_interface_node/detail/CaptureMemoryWatch.h"

#include "usb_interface_node/detail/AvailableMemory.h"

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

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

// Guards gProbe and gBetweenCutAndEnd; a leaf lock.
std::mutex gProbeMutex;
CaptureMemoryWatch::Probe gProbe;
std::function<void()> gBetweenCutAndEnd;

std::optional<uint64_t> ReadThroughProbe() {
    CaptureMemoryWatch::Probe probe;
    {
        // Copied under the lock but called after its release, so a slow probe does not hold up
        // SetProbe; a check may thus still finish with the old probe after SetProbe has returned.
        std::lock_guard lock(gProbeMutex);
        probe = gProbe;
    }
    return probe ? probe() : ReadAvailableMemoryForFloor(ServerMemoryRoots());
}

} // namespace

MemoryFloorText ParseMemoryFloorMiB(const char* text) {
    if (text == nullptr) {
        return {};
    }
    const std::string_view digits(text);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return {};
    }
    uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mebibytes);
    // On result_out_of_range from_chars leaves mebibytes at 0, so without the error test a huge
    // number would read as a floor of 0. Example: 17592186044416 (2^44) parses, but times 2^20 it
    // would wrap to 0 in 64 bits; it becomes 2^44 - 1 MiB with the flag set.
    if (error == std::errc::result_out_of_range || (error == std::errc() && mebibytes > kLargestFloorMiB)) {
        return {kLargestFloorMiB * kMiB, true};
    }
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return {};
    }
    return {mebibytes * kMiB, false};
}

CaptureMemoryWatch::CaptureMemoryWatch(std::shared_ptr<Clock> clock, FloorReached onFloorReached)
    : mClock(std::move(clock)), mOnFloorReached(std::move(onFloorReached)) {}

CaptureMemoryWatch::~CaptureMemoryWatch() {
    Stop();
}

uint64_t CaptureMemoryWatch::FloorBytes() {
    // Initialised once even when threads race here, so later changes to the environment have no
    // effect.
    static const uint64_t floor = [] {
        constexpr std::string_view kName = "VELOCORE_CAPTURE_MEMORY_FLOOR_MIB";
        const char* text = std::getenv(kName.data());
        if (text == nullptr) {
            return kDefaultFloorMiB * kMiB;
        }
        const MemoryFloorText parsed = ParseMemoryFloorMiB(text);
        const std::string given = std::string(kName) + "=\"" + DiagnosticText::FromClient(text) + "\"";
        if (!parsed.mBytes) {
            TERVAN_LOG(given + " is not a whole number of MiB; the capture memory floor is " +
                       std::to_string(kDefaultFloorMiB) + " MiB");
            return kDefaultFloorMiB * kMiB;
        }
        if (parsed.mPastRange) {
            TERVAN_LOG(given + " is past the largest floor; the capture memory floor is " +
                       std::to_string(kLargestFloorMiB) + " MiB");
        }
        return *parsed.mBytes;
    }();
    return floor;
}

void CaptureMemoryWatch::SetProbe(Probe probe) {
    std::lock_guard lock(gProbeMutex);
    gProbe = std::move(probe);
}

void CaptureMemoryWatch::BetweenCutAndEnd() {
    std::function<void()> hook;
    {
        std::lock_guard lock(gProbeMutex);
        hook = gBetweenCutAndEnd;
    }
    if (hook) {
        hook();
    }
}

void CaptureMemoryWatch::SetBetweenCutAndEnd(std::function<void()> hook) {
    std::lock_guard lock(gProbeMutex);
    gBetweenCutAndEnd = std::move(hook);
}

void CaptureMemoryWatch::Start(uint64_t capture) {
    // Must precede taking mMutex: Stop locks it too, and waits for a running check that may need
    // it.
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
        // The id is taken out under the lock but cancelled outside it, since the check being
        // waited for may be blocked on mMutex.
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
        // A failed reading counts as enough memory. So does a reading equal to the floor: at 512
        // MiB, 536870912 bytes pass and 536870911 report.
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
