#pragma once

#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

// The "trigger" member that the digital trigger settings' converter and the free functions share.

namespace Tervan::Graph::Detail {

// The trigger object of the settings' current alternative.
rapidjson::Value DigitalTriggerToJson(const DigitalTriggerSettingsData& settings, JsonAllocator& allocator);

// Reads the member "trigger" of `object` (an object) into `settings`, as DigitalTriggerSettingsDataFromJson does.
void DigitalTriggerFromJson(DigitalTriggerSettingsData& settings, const rapidjson::Value& object);

} // namespace Tervan::Graph::Detail
