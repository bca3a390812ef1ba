#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Tervan::Graph {

class DisaggregatorSettingsData;

// Ends the storing of one capture's data where the capture memory floor ended the capture: once cut, the capture's
// transfers that no consumer has taken yet are dropped rather than stored, since storing them would take the memory
// the floor keeps. Shared by the capture interface node, which cuts it, and by every transfer of the capture
// (CaptureTransferData); whoever drops a transfer counts it here. When the last owner lets go of a cutoff that was cut,
// the capture's transfers are all gone, and it says on the log how much was dropped. Thread-safe.
//
// It also tells the capture's owner when a transfer of the capture is dropped for another reason: it reached a consumer
// that never had the capture's settings, so the capture is not stored whole.
class CaptureCutoff {
public:
    // `capture` names the capture on the log line, as "Capture of device 1000001"; `number` is its capture number, 0
    // for none. `notWhole`, when set, runs once, on the thread of the first transfer dropped for another reason than
    // the floor, and must only queue work.
    explicit CaptureCutoff(std::string capture, uint64_t number = 0, std::function<void()> notWhole = {});
    ~CaptureCutoff();

    CaptureCutoff(const CaptureCutoff&) = delete;
    CaptureCutoff& operator=(const CaptureCutoff&) = delete;

    void Cut() noexcept { mCut.store(true, std::memory_order_release); }
    bool IsCut() const noexcept { return mCut.load(std::memory_order_acquire); }
    // Counts one transfer of `bytes` bytes as dropped.
    void CountDropped(uint64_t bytes) noexcept;
    // Marks the capture as not stored whole: a transfer of it was dropped without the floor. True for the first call
    // only, which also runs `notWhole`.
    bool MarkNotWhole();

    const std::string& Name() const noexcept { return mCapture; }
    uint64_t Number() const noexcept { return mNumber; }
    // When the capture started (the cutoff is made as it starts): what its nodes take from their settings is what
    // held then.
    std::chrono::steady_clock::time_point StartedAt() const noexcept { return mStartedAt; }

    // The settings the capture interface node sent ahead of the capture's data: a node that gets the capture's end
    // without any of its data learns from them which channels the capture enabled, and at which rates. Set as the
    // capture starts.
    void SetSettings(std::shared_ptr<const DisaggregatorSettingsData> settings);
    std::shared_ptr<const DisaggregatorSettingsData> Settings() const;

private:
    const std::string mCapture;
    const uint64_t mNumber;
    const std::function<void()> mNotWhole;
    const std::chrono::steady_clock::time_point mStartedAt = std::chrono::steady_clock::now();
    std::atomic<bool> mMarkedNotWhole{false};
    std::atomic<bool> mCut{false};
    std::atomic<uint64_t> mDroppedTransfers{0};
    std::atomic<uint64_t> mDroppedBytes{0};
    // Guards mSettings; a leaf lock.
    mutable std::mutex mSettingsMutex;
    std::shared_ptr<const DisaggregatorSettingsData> mSettings;
};

} // namespace Tervan::Graph
