#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace Tervan::Graph::LegacyAnalyzer {

// A list request: declared on the node's "requests" port, never answered (the node drops it). Has no JSON form.
class ListRequestData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    ListRequestData();

    // 152 plus the length of the path's text.
    size_t GetMemoryBytes() const override;

    uint64_t mId = 0;
    GraphTime mBegin;
    GraphTime mEnd;
    uint32_t mValue = 0;
    std::filesystem::path mPath;
};

} // namespace Tervan::Graph::LegacyAnalyzer
