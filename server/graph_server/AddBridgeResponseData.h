#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>

namespace Tervan {

// The server's reply to an AddBridgeRequestData once the bridge is connected. Its type id is
// "Tervan::Graph::AddBridgeResponseData".
class AddBridgeResponseData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id 0.
    AddBridgeResponseData();

    // The size of the message object itself.
    size_t GetMemoryBytes() const override;

    // {"type": the type id, "id": mId}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    // The id of the request answered.
    uint64_t mId = 0;
};

} // namespace Tervan
