#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph {

// One trigger found by the digital trigger search.
class DigitalTriggerResultData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DigitalTriggerResultData();

    // The size of the record itself.
    size_t GetMemoryBytes() const override;

    // The id of the settings that started the search.
    uint64_t mId = 0;
    GraphTime mTriggerTime;
};

} // namespace Tervan::Graph
