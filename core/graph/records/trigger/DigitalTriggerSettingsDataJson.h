#pragma once

#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

// The digital trigger settings as the digital trigger node's state embeds them: {"id", "enabled", "trigger"}, without
// "type". Its converter writes "type" first and reads "id" and "enabled" leniently; "trigger" is the same in both:
//     {"triggerType": "Edge", "edgeChannel", "edgeType", "bitStatesRequiredDuringEdge"}
//     {"triggerType": "Pulse", "pulseChannel", "pulseType", "durationRange": {"begin", "end"},
//      "bitStatesRequiredDuringPulse"}
// A bit-state object has one member per channel in ascending channel order, named by the channel in decimal and
// valued "Low" or "High".

namespace Tervan::Graph {

// A new object built with `allocator`. An edge type, pulse type or bit state that is not an enumerator throws
// std::runtime_error "No such string".
rapidjson::Value DigitalTriggerSettingsDataToJson(const DigitalTriggerSettingsData& settings, JsonAllocator& allocator);

// "id" (unsigned 64-bit integer) and "enabled" (boolean) are required and read first, with the primitive readers'
// messages. Then the trigger:
// - "trigger" absent, or its "triggerType", "edgeType" or "pulseType" absent or not one of the names (compared whole
//   and case-sensitively), throws std::runtime_error "No such value"; a name that is not a string throws
//   "json value is not a string".
// - "edgeChannel" or "pulseChannel" must be an unsigned 32-bit integer ("json value is not a uint32_t").
// - "durationRange" and the bit-state objects may be absent (giving 0.0 to 0.0 and no bit states); "begin" and "end"
//   may be absent (0.0), and must be numbers when present ("json value is not a double").
// - A bit-state name without a leading decimal number throws std::invalid_argument "stoul" (std::out_of_range "stoul"
//   beyond the unsigned long range; a larger number keeps its low 32 bits); its value must be "Low" or "High"
//   ("No such value"). A channel named twice keeps its last value. Members of the other alternative are ignored.
// - The settings, "trigger", "durationRange" or a bit-state object not being an object throws RapidjsonException
//   "json schema invalid".
// The trigger is read into a fresh alternative that replaces the record's only when it is complete, so after a
// failure the record holds its earlier trigger (with "id" and "enabled" possibly already read).
void DigitalTriggerSettingsDataFromJson(DigitalTriggerSettingsData& settings, const rapidjson::Value& value);

} // namespace Tervan::Graph
