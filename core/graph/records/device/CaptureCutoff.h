#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Tervan::Graph {

// Ends the storing of one capture's data where the capture memory floor ended the capture: once cut, the capture's
// transfers that no consumer has taken yet are dropped rather than stored, since storing them would take the memory
// the floor keeps. Shared by the capture interface node, which cuts it, and by every transfer of the capture
// (CaptureTransferData); whoever drops a transfer counts it here. When the last owner lets go of a cutoff that was cut,
// the capture's transfers are all gone, and it says on the log how much was dropped. Thread-safe.
class CaptureCutoff {
public:
    // `capture` names the capture on the log line, as "Capture of device 1000001".
    explicit CaptureCutoff(std::string capture);
    ~CaptureCutoff();

    CaptureCutoff(const CaptureCutoff&) = delete;
    CaptureCutoff& operator=(const CaptureCutoff&) = delete;

    void Cut() noexcept { mCut.store(true, std::memory_order_release); }
    bool IsCut() const noexcept { return mCut.load(std::memory_order_acquire); }
    // Counts one transfer of `bytes` bytes as dropped.
    void CountDropped(uint64_t bytes) noexcept;

private:
    const std::string mCapture;
    std::atomic<bool> mCut{false};
    std::atomic<uint64_t> mDroppedTransfers{0};
    std::atomic<uint64_t> mDroppedBytes{0};
};

} // namespace Tervan::Graph
