#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph {

// A client's request to cancel a running or waiting export; the exporter answers it with one CancelCompletedData
// carrying this request's own id.
class RequestCancelData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Both ids 0.
    RequestCancelData();

    // The size of the record itself.
    size_t GetMemoryBytes() const override;

    // The id of this cancel request, chosen by the client.
    uint64_t mId = 0;
    // The id of the ExportRequestData to cancel.
    uint64_t mRequestId = 0;
};

} // namespace Tervan::Graph
