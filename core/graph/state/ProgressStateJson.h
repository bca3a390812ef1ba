#pragma once

#include "graph/state/ProgressState.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

namespace Tervan::Graph {

// The member "latestTimesProcessed" of a node state document: an array with one object per entry, in map order,
// {"index", "name", "unixTimeMilliseconds", "fractionalMilliseconds"}. The writer replaces a member of that name
// that `object` already holds (a non-object `object` becomes an object first).
void ProgressStateToJson(rapidjson::Value& object, const ProgressState& state, JsonAllocator& allocator);

// Replaces the map from `object`'s "latestTimesProcessed"; a later element for the same port wins. Missing or not an
// array throws std::runtime_error "json value is not an array" and leaves the map as it was; an element that fails
// ("json value is not an uint64_t" for its index, "... not a string" for its name, "json schema invalid" for its time)
// leaves the map holding the elements read before it.
void ProgressStateFromJson(ProgressState& state, const rapidjson::Value& object);

} // namespace Tervan::Graph
