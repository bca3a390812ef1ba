#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>

namespace Tervan {

// A client's request to end a session; the session is named by the request's "meta", not by the message. Its type
// id is "Tervan::Graph::DeleteGraphData".
class DeleteGraphData : public Graph::Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Id 0.
    DeleteGraphData();

    // The size of the message object itself.
    size_t GetMemoryBytes() const override;

    // Checks that `value` is an object ("json value is not an object") whose "type" is a string ("json value is not a
    // string") naming this class ("DeleteCaptureData FromValue: incorrect type"), then reads "id" ("json value is not
    // an uint64_t").
    static DeleteGraphData FromValue(const rapidjson::Value& value);

    uint64_t mId = 0;
};

} // namespace Tervan
