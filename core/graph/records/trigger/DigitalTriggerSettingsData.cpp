/*
 * Defines the type id and constructors of the digital trigger settings, their flat memory size and
 * their equality.
 */
#include "graph/records/trigger/DigitalTriggerSettingsData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DigitalTriggerSettingsData, "Tervan::Graph::DigitalTriggerSettingsData")

DigitalTriggerSettingsData::Edge::Edge() = default;

DigitalTriggerSettingsData::Pulse::Pulse() = default;

DigitalTriggerSettingsData::DigitalTriggerSettingsData() : Data(TypeId()) {}

size_t DigitalTriggerSettingsData::GetMemoryBytes() const {
    return sizeof(DigitalTriggerSettingsData);
}

// The variant's == compares the held alternative first, so an Edge never equals a Pulse.
bool DigitalTriggerSettingsData::operator==(const DigitalTriggerSettingsData& other) const {
    return mId == other.mId && mEnabled == other.mEnabled && mTrigger == other.mTrigger;
}

} // namespace Tervan::Graph
