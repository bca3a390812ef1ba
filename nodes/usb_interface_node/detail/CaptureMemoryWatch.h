#pragma once

#include "tervan_base/time/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Tervan::Graph::Detail {

// The text of VELOCORE_CAPTURE_MEMORY_FLOOR_MIB as a floor in bytes.
struct MemoryFloorText {
    // None unless the text is decimal digits only.
    std::optional<uint64_t> mBytes;
    // The digits name more than the largest floor, 2^44 - 1 MiB (the most a byte count holds), which mBytes is then.
    bool mPastRange = false;
};
MemoryFloorText ParseMemoryFloorMiB(const char* text);

// Ends a running capture before the machine runs out of memory, so that the kernel does not end the whole server, and
// every session's stored data with it. While a capture runs, a clock alarm reads the available memory every
// kCheckIntervalNs (on the clock's alarm thread, never on the data path; see ReadAvailableMemoryForFloor, which also
// counts a cgroup's memory limit); the first reading below the floor reports once and ends the watch. The report only
// marks and queues work: it must not wait for this object.
class CaptureMemoryWatch {
public:
    static constexpr int64_t kCheckIntervalNs = 50'000'000;
    static constexpr uint64_t kDefaultFloorMiB = 512;

    // (capture, available bytes, floor bytes), on the clock's alarm thread.
    using FloorReached = std::function<void(uint64_t capture, uint64_t availableBytes, uint64_t floorBytes)>;
    // Returns the available memory in bytes, or none when it cannot be read (the check is then skipped).
    using Probe = std::function<std::optional<uint64_t>()>;

    CaptureMemoryWatch(std::shared_ptr<Clock> clock, FloorReached onFloorReached);
    // Stops the watch; waits for a check that is running.
    ~CaptureMemoryWatch();

    CaptureMemoryWatch(const CaptureMemoryWatch&) = delete;
    CaptureMemoryWatch& operator=(const CaptureMemoryWatch&) = delete;

    // Watches for the capture numbered `capture`, the first check one interval from now; replaces an earlier watch.
    void Start(uint64_t capture);
    // No check runs once this returns. Not to be called from the report.
    void Stop();

    // VELOCORE_CAPTURE_MEMORY_FLOOR_MIB from the environment, read once per process, else kDefaultFloorMiB; 0 turns
    // the check off. A value that is not a whole number of MiB leaves kDefaultFloorMiB, one past the largest floor
    // gives the largest; either is said on the log as it is read (the server reads it as it starts).
    static uint64_t FloorBytes();
    // Replaces how every watch reads the available memory; an empty function restores ReadAvailableMemoryForFloor of
    // ServerMemoryRoots. For tests.
    static void SetProbe(Probe probe);
    // Runs what SetBetweenCutAndEnd set, if anything: called by the capture interface node's report between its cut of
    // the capture and the queuing of the capture's end.
    static void BetweenCutAndEnd();
    // For tests, which widen that window with it; an empty function sets none.
    static void SetBetweenCutAndEnd(std::function<void()> hook);

private:
    // Caller holds mMutex.
    void Arm(uint64_t capture);
    void Check(uint64_t capture);

    const std::shared_ptr<Clock> mClock;
    const FloorReached mOnFloorReached;
    // Guards the members below. Taken after the node's device lock, before the clock's own; the check holds it while
    // it sets its next alarm, never while it reads the memory or reports.
    std::mutex mMutex;
    bool mActive = false;
    uint64_t mCapture = 0;
    int64_t mAlarmId = 0;
};

} // namespace Tervan::Graph::Detail
