#include "graph/state/DigitalStateJson.h"

namespace Tervan::Graph {

void DigitalStateToJson(rapidjson::Value& /*object*/, const DigitalState& /*state*/, JsonAllocator& /*allocator*/) {}

void DigitalStateFromJson(DigitalState& /*state*/, const rapidjson::Value& /*object*/) {}

} // namespace Tervan::Graph
