#pragma once

#include "graph/engine/pipes/PipeDescription.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/redux/Action.h"

#include <rapidjson/document.h>

#include <cstdint>

namespace Tervan::Graph::GraphActions {

// Connects an output port to an input port by the pipe `mId`. Carried out by the graph's thunk; AddPipePrivate checks
// and records it.
struct AddPipe : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();

    AddPipe();

    // Checks "type", then reads "/id" and "/pipe" ({"from", "to"}, each {"nodeId", "portName", "portIndex"}). "type"
    // missing or not a string throws "json value is not a string", another type id "unexpected type id"; an id or
    // index that is not an integer from 0 to 2^64 - 1 throws "json value is not an uint64_t", and so does a "pipe",
    // "from" or "to" that is missing or not an object (its node id cannot be found); a port name that is not a string
    // throws "json value is not a string".
    void FromValue(const rapidjson::Value& object);
    // {"type", "id", "pipe"}.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    uint64_t mId = 0;
    PipeDescription mPipe;
};

} // namespace Tervan::Graph::GraphActions
