#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>

namespace Tervan {

// A client's request for a new session: a graph instance under the session id it chose. Its type id is
// "Tervan::Graph::GraphInitRequestData".
class GraphInitRequestData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id and session id 0.
    GraphInitRequestData();

    // The size of the message object itself.
    size_t GetMemoryBytes() const override;

    // Checks that `value` is an object ("json value is not an object") whose "type" is a string ("json value is not a
    // string") naming this class ("GraphInitRequestData FromValue: incorrect type"), then reads "id" ("json value is
    // not an uint64_t") and "newSessionId" ("json value is not an int").
    static GraphInitRequestData FromValue(const rapidjson::Value& value);

    uint64_t mId = 0;
    int32_t mNewSessionId = 0;
};

} // namespace Tervan
