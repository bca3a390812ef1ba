#pragma once

#include "graph/engine/Data.h"
#include "graph/state/EnumeratorNames.h"
#include "tervan_base/TypeId.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tervan::Graph {

// An exporter's answer to one RequestCancelData.
class CancelCompletedData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    enum class Status : int32_t {
        Success = 0,
        Error = 1,
        Undefined = 2,
    };

    // Id 0, status Undefined, no description.
    CancelCompletedData();

    // The size of the record itself; the description's text is not counted.
    size_t GetMemoryBytes() const override;

    // The id of the cancel request answered.
    uint64_t mId = 0;
    Status mStatus = Status::Undefined;
    // Why the cancellation failed.
    std::optional<std::string> mDescription;
};

template <>
struct EnumeratorNames<CancelCompletedData::Status> {
    static constexpr std::array<std::string_view, 3> kNames{"Success", "Error", "Undefined"};
};

} // namespace Tervan::Graph
