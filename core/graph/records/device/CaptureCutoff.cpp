/*
 * Keeps the drop counts and marks that a capture's owners share, and turns the counts into one log
 * line at destruction. That line appears only if the capture was cut and at least one transfer was
 * counted.
 */
#include "graph/records/device/CaptureCutoff.h"

#include "graph/records/device/DisaggregatorSettingsData.h"
#include "tervan_base/diagnostics/Assert.h"

#include <utility>

namespace Tervan::Graph {

CaptureCutoff::CaptureCutoff(std::string capture, uint64_t number, std::function<void()> notWhole)
    : mCapture(std::move(capture)), mNumber(number), mNotWhole(std::move(notWhole)) {}

CaptureCutoff::~CaptureCutoff() {
    const uint64_t transfers = mDroppedTransfers.load(std::memory_order_relaxed);
    if (!IsCut() || transfers == 0) {
        return;
    }
    const uint64_t bytes = mDroppedBytes.load(std::memory_order_relaxed);
    try {
        // The shift divides by 1048576 and rounds down: 3670016 bytes, or 3.5 MiB, is logged as 3
        // MiB.
        TERVAN_LOG(mCapture + ": " + std::to_string(transfers) + (transfers == 1 ? " transfer, " : " transfers, ") +
                   std::to_string(bytes) + " bytes (" +
                   std::to_string(bytes >> 20) +
                   " MiB), still queued when the capture memory floor ended the capture were dropped, not stored");
    } catch (...) {
        // Only the line is lost.
    }
}

void CaptureCutoff::SetSettings(std::shared_ptr<const DisaggregatorSettingsData> settings) {
    std::lock_guard lock(mSettingsMutex);
    mSettings = std::move(settings);
}

std::shared_ptr<const DisaggregatorSettingsData> CaptureCutoff::Settings() const {
    std::lock_guard lock(mSettingsMutex);
    return mSettings;
}

bool CaptureCutoff::MarkNotWhole() {
    // The exchange sets the flag and returns its old value in one step, so of several racing
    // threads just one goes on to the callback. The others may return before it has finished.
    if (mMarkedNotWhole.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    if (mNotWhole) {
        mNotWhole();
    }
    return true;
}

void CaptureCutoff::CountDropped(uint64_t bytes) noexcept {
    mDroppedTransfers.fetch_add(1, std::memory_order_relaxed);
    mDroppedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

} // namespace Tervan::Graph
