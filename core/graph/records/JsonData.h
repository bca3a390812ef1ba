#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>

namespace Tervan::Graph {

// One JSON document produced by a node. The producer fills mDocument in place, with the document's own allocator,
// before the record is shared. Has no JSON form of its own.
class JsonData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // An empty (null) document.
    JsonData();

    // The capacity of the document's parse stack: 0 for a document built in memory. Neither the record nor the
    // values in the document's pool are counted.
    size_t GetMemoryBytes() const override;

    rapidjson::Document mDocument;
};

} // namespace Tervan::Graph
