#pragma once

#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/time/TimeRange.h"

#include <rapidjson/document.h>

// JSON forms of the time values. Readers return whole values, so a failed read leaves nothing half-built.

namespace Tervan {

// {"unixTimeMilliseconds": double, "fractionalMilliseconds": double}; the epsilon is not written. The parts form
// writes the two parts as they are.
rapidjson::Value GraphTimeToJson(const GraphTime& time, JsonAllocator& allocator);
rapidjson::Value GraphTimeToJson(const GraphTime::Parts& parts, JsonAllocator& allocator);

// The value must be an object; each member is found by name and read from any number, an absent one as 0. The
// milliseconds are truncated toward zero, the fraction is carried into them and the time normalised. Everything else
// throws RapidjsonException "json schema invalid": a non-object, a member that is not a number or not finite, and
// milliseconds (with the whole part carried from the fraction) outside the signed 64-bit range.
GraphTime GraphTimeFromJson(const rapidjson::Value& value);

// Puts the time's object at the pointer, creating the path.
void GraphTimeToJsonAt(rapidjson::Document& document, const char* pointer, const GraphTime& time);
// Reads the time at the pointer; a pointer that finds nothing throws "json schema invalid".
GraphTime GraphTimeFromJsonAt(const rapidjson::Value& root, const char* pointer);

// {"begin": time, "end": time}. The reader needs an object with both members, else "json schema invalid".
rapidjson::Value TimeRangeToJson(const TimeRange& range, JsonAllocator& allocator);
TimeRange TimeRangeFromJson(const rapidjson::Value& value);

// {"sampleRate": double, "sampleZeroTime": time}, at the paths "/sampleRate" and "/sampleZeroTime". The reader takes
// the rate with DoubleFromJson ("json value is not a double" when missing or not a number; "json schema invalid" when
// not finite) and the time as GraphTimeFromJsonAt does.
rapidjson::Value SamplingConfigurationToJson(const SamplingConfiguration& configuration, JsonAllocator& allocator);
SamplingConfiguration SamplingConfigurationFromJson(const rapidjson::Value& value);

// {"begin": int64, "end": int64}. The reader needs an object ("json schema invalid") and reads both members with
// Int64FromJson ("json value is not an int64_t").
rapidjson::Value IntervalToJson(const SampleInterval& interval, JsonAllocator& allocator);
SampleInterval IntervalFromJson(const rapidjson::Value& value);

} // namespace Tervan
