#pragma once

#include "graph/engine/Data.h"
#include "graph/state/EnumeratorNames.h"
#include "tervan_base/TypeId.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Tervan::Graph {

// A client's configuration of the analog trigger search: a threshold crossing on one analog channel.
class AnalogTriggerSettingsData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // The direction of the crossing; numbered as the analog stores' edge kinds, to which the node passes it on.
    enum class TriggerType : int32_t {
        BelowToAbove = 0,
        AboveToBelow = 1,
        Either = 2,
    };

    AnalogTriggerSettingsData();

    // The size of the record itself.
    size_t GetMemoryBytes() const override;

    // Every member equal; doubles with ==, so a NaN never compares equal.
    bool operator==(const AnalogTriggerSettingsData& other) const;

    // Chosen by the client; copied into every result of this search.
    uint64_t mId = 0;
    // The node searches only while this is true.
    bool mEnabled = false;
    TriggerType mTriggerType = TriggerType::BelowToAbove;
    // When true the node also reports a result after timeoutSeconds without a crossing.
    bool mAutoMode = false;
    // In raw analog sample units.
    int16_t mThreshold = 0;
    double mHoldoffSeconds = 0.0;
    double mTimeoutSeconds = 0.0;
};

template <>
struct EnumeratorNames<AnalogTriggerSettingsData::TriggerType> {
    static constexpr std::array<std::string_view, 3> kNames{"BelowToAbove", "AboveToBelow", "Either"};
};

} // namespace Tervan::Graph
