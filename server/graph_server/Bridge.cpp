/*
 * Converts a JSON object into a bridge, one member at a time.
 */
#include "graph_server/Bridge.h"

#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>

namespace Tervan {

Bridge Bridge::FromValue(const rapidjson::Value& value) {
    // Refuses other kinds of value before any member is looked up.
    if (!value.IsObject()) {
        throw std::runtime_error("json value is not an object");
    }
    // Filled as a local, so an exception from a later member leaves the caller without a half-read
    // bridge.
    Bridge bridge;
    IntFromJson(bridge.mFromGraphId, GetValueByPointer(value, "/fromGraphId"));
    StringFromJson(bridge.mFromPortName, GetValueByPointer(value, "/fromPortName"));
    IntFromJson(bridge.mFromPortIndex, GetValueByPointer(value, "/fromPortIndex"));
    IntFromJson(bridge.mToGraphId, GetValueByPointer(value, "/toGraphId"));
    StringFromJson(bridge.mToPortName, GetValueByPointer(value, "/toPortName"));
    IntFromJson(bridge.mToPortIndex, GetValueByPointer(value, "/toPortIndex"));
    return bridge;
}

} // namespace Tervan
