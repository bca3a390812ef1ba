/*
 * Supplies the trigger settings' type id, a memory size without any variable part, and their
 * equality.
 */
#include "graph/records/trigger/AnalogTriggerSettingsData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(AnalogTriggerSettingsData, "Tervan::Graph::AnalogTriggerSettingsData")

AnalogTriggerSettingsData::AnalogTriggerSettingsData() : Data(TypeId()) {}

size_t AnalogTriggerSettingsData::GetMemoryBytes() const {
    return sizeof(AnalogTriggerSettingsData);
}

bool AnalogTriggerSettingsData::operator==(const AnalogTriggerSettingsData& other) const {
    // Lists the members by hand, so a new one must be added here or settings differing only in it
    // would compare equal.
    return mId == other.mId && mEnabled == other.mEnabled && mTriggerType == other.mTriggerType &&
           mAutoMode == other.mAutoMode && mThreshold == other.mThreshold && mHoldoffSeconds == other.mHoldoffSeconds &&
           mTimeoutSeconds == other.mTimeoutSeconds;
}

} // namespace Tervan::Graph
