#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>

namespace Tervan {

// A client's request to remove the bridge with the given id. Its type id is "Tervan::Graph::RemoveBridgeRequestData".
class RemoveBridgeRequestData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Ids 0.
    RemoveBridgeRequestData();

    // The size of the message object itself.
    size_t GetMemoryBytes() const override;

    // Reads "id" and "bridgeId" ("json value is not an uint64_t"). Neither the kind of `value` nor its "type" is
    // checked: the caller chose this reader by the type, and a value that is not an object has no "id".
    static RemoveBridgeRequestData FromValue(const rapidjson::Value& value);

    uint64_t mId = 0;
    uint64_t mBridgeId = 0;
};

} // namespace Tervan
