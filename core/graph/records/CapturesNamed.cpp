/*
 * Gathers the captures that a node's records name into one map from capture number to cutoff, so a
 * capture named by several records gets one entry. The record form of Add sorts by type and hands
 * over to the other two, and OfText and MarkEachNotWhole then walk the map in ascending number
 * order.
 */
#include "graph/records/CapturesNamed.h"

#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/CaptureTransferData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"

#include <utility>

namespace Tervan::Graph {

bool CapturesNamed::Add(const Data& record) {
    if (record.GetTypeId() == SamplingConfigurationData::TypeId()) {
        const auto& opening = static_cast<const SamplingConfigurationData&>(record);
        Add(opening.mCaptureNumber, opening.mCapture.lock());
        return true;
    }
    if (record.GetTypeId() == DisaggregatorSettingsData::TypeId()) {
        Add(static_cast<const DisaggregatorSettingsData&>(record).mCapture.lock());
        return true;
    }
    // The cast also matches types derived from CaptureTransferData, which comparing type ids for
    // equality would miss.
    if (const auto* transfer = dynamic_cast<const CaptureTransferData*>(&record)) {
        Add(transfer->Cutoff());
        return true;
    }
    if (record.GetTypeId() == CaptureEndData::TypeId()) {
        const auto& end = static_cast<const CaptureEndData&>(record);
        mEnds.insert(end.mCaptureNumber);
        Add(end.mCapture);
        return true;
    }
    return false;
}

void CapturesNamed::Add(std::shared_ptr<CaptureCutoff> capture) {
    if (capture != nullptr) {
        const uint64_t number = capture->Number();
        // Creates a null entry for a new number or finds one left by a number alone; either is
        // filled, while a cutoff already held stays.
        auto& owner = mCaptures[number];
        if (owner == nullptr) {
            owner = std::move(capture);
        }
    }
}

void CapturesNamed::Add(uint64_t number, std::shared_ptr<CaptureCutoff> capture) {
    if (capture != nullptr) {
        Add(std::move(capture));
    } else if (number != 0) {
        // emplace leaves an existing entry as it is, so a null never displaces a known cutoff.
        mCaptures.emplace(number, nullptr);
    }
}

std::string CapturesNamed::OfText() const {
    std::string text;
    size_t index = 0;
    for (const auto& [number, owner] : mCaptures) {
        // With captures 1, 2 and 3, index 1 gives ", " and index 2 gives " and ", since 2 + 1
        // equals the size.
        text += (index == 0                      ? (mCaptures.size() == 1 ? " of capture " : " of captures ")
                 : index + 1 == mCaptures.size() ? " and "
                                                 : ", ") +
                std::to_string(number);
        ++index;
    }
    return text;
}

void CapturesNamed::MarkEachNotWhole() const {
    for (const auto& [number, owner] : mCaptures) {
        if (owner != nullptr) {
            owner->MarkNotWhole();
        }
    }
}

} // namespace Tervan::Graph
