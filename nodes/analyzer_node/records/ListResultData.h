#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>

namespace Tervan::Graph::LegacyAnalyzer {

// A list result: declared on the node's "results" port, never produced. Has no JSON form.
class ListResultData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    ListResultData();

    // 40.
    size_t GetMemoryBytes() const override;

    uint64_t mId = 0;
};

} // namespace Tervan::Graph::LegacyAnalyzer
