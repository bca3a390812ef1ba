#pragma once

#include "graph/state/DigitalState.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

namespace Tervan::Graph {

// A DigitalState has no members in a node state document: both leave `object` and `state` as they are. They exist so
// that a combined state's converter treats every base alike.
void DigitalStateToJson(rapidjson::Value& object, const DigitalState& state, JsonAllocator& allocator);
void DigitalStateFromJson(DigitalState& state, const rapidjson::Value& object);

} // namespace Tervan::Graph
