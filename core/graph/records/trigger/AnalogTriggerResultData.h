#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph {

// One trigger found by the analog trigger search.
class AnalogTriggerResultData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogTriggerResultData();

    // The size of the record itself.
    size_t GetMemoryBytes() const override;

    // The id of the settings that started the search.
    uint64_t mId = 0;
    GraphTime mTriggerTime;
    // True for a result forced by the auto-mode timeout, false for a crossing found. Not carried by the JSON form,
    // so a result read from JSON has it false.
    bool mTimedOut = false;
};

} // namespace Tervan::Graph
