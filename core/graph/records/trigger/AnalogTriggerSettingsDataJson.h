#pragma once

#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

// The JSON form of the analog trigger settings, shared by its converter and the analog trigger node's state:
//     {"id", "type", "enabled", "triggerType", "autoMode", "threshold", "holdoffSeconds", "timeoutSeconds"}
// in this order; "triggerType" is the name of the enumerator, the doubles are written as floating-point numbers.

namespace Tervan::Graph {

// A new object built with `allocator`. A trigger type that is not an enumerator throws std::runtime_error
// "No such string".
rapidjson::Value AnalogTriggerSettingsDataToJson(const AnalogTriggerSettingsData& settings, JsonAllocator& allocator);

// Every member but "type" is required and read in the order above with the primitive readers: "id" an unsigned
// 64-bit integer, "enabled" and "autoMode" booleans, "threshold" a signed 32-bit integer of which the low 16 bits are
// kept, the seconds any number. "triggerType" absent or not one of the three names throws std::runtime_error
// "No such value", present but not a string "json value is not a string". The first failure stops the read; the
// members read before it keep their new values.
void AnalogTriggerSettingsDataFromJson(AnalogTriggerSettingsData& settings, const rapidjson::Value& value);

} // namespace Tervan::Graph
