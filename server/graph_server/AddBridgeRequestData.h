#pragma once

#include "graph/engine/Data.h"
#include "graph_server/Bridge.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>

namespace Tervan {

// A client's request to connect an output port of one session's graph to an input port of another's, under a bridge
// id of the client's choosing. Its type id is "Tervan::Graph::AddBridgeRequestData".
class AddBridgeRequestData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Ids 0 and a default bridge.
    AddBridgeRequestData();

    // The size of the message object itself.
    size_t GetMemoryBytes() const override;

    // Reads "id" and "bridgeId" ("json value is not an uint64_t"), then "bridge" (see Bridge::FromValue; absent or not
    // an object: "json value is not an object"). Neither the kind of `value` nor its "type" is checked: the caller
    // chose this reader by the type, and a value that is not an object has no "id".
    static AddBridgeRequestData FromValue(const rapidjson::Value& value);

    uint64_t mId = 0;
    uint64_t mBridgeId = 0;
    Bridge mBridge;
};

} // namespace Tervan
