#pragma once

#include "graph/engine/PortDescription.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <string>
#include <unordered_map>

namespace Tervan::Graph::GraphActions {

// Declares the graph's own input and output ports, replacing the ones it had. Applied by SetPortsReducer.
struct SetPorts : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    SetPorts();

    // Checks "type", then reads "/inputPorts" and "/outputPorts", each an object of port descriptions by port name;
    // of two members with the same name the later wins. "type" missing or not a string throws "json value is not a
    // string", another type id "unexpected type id"; a map that is missing or not an object throws RapidjsonException
    // "json schema invalid"; a port description fails as PortDescriptionFromJson reports (one that is not an object
    // has no "length": "json value is not an uint64_t").
    void FromValue(const rapidjson::Value& object);
    // {"type", "inputPorts", "outputPorts"}; the ports of a map follow its iteration order.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    std::unordered_map<std::string, PortDescription> mInputPorts;
    std::unordered_map<std::string, PortDescription> mOutputPorts;
};

} // namespace Tervan::Graph::GraphActions
