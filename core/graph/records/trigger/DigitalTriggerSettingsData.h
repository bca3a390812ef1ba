#pragma once

#include "graph/engine/Data.h"
#include "graph/state/EnumeratorNames.h"
#include "tervan_base/TypeId.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <variant>

namespace Tervan::Graph {

// A client's configuration of the digital trigger search: an edge or a pulse on one digital channel, optionally
// qualified by the levels that other channels must have at that moment.
class DigitalTriggerSettingsData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // Which alternative `mTrigger` holds; the alternatives stand in the same order in the variant.
    enum class TriggerType : int32_t {
        Edge = 0,
        Pulse = 1,
    };

    enum class EdgeType : int32_t {
        Rising = 0,
        Falling = 1,
    };

    // A Positive pulse begins with a rising edge, a Negative one with a falling edge.
    enum class PulseType : int32_t {
        Negative = 0,
        Positive = 1,
    };

    // The level a channel must have; a type of its own, apart from the sample data's bit state.
    struct BitState_impl {
        enum BitState : int32_t {
            Low = 0,
            High = 1,
        };
    };
    using BitState = BitState_impl::BitState;

    // Channel number to the level that channel must have.
    using BitStateMap = std::map<uint32_t, BitState>;

    // The nested alternatives declare their constructors so that the variant can tell they are default-constructible
    // before this class is complete.
    struct Edge {
        // Channel 0, Falling, no bit states.
        Edge();

        uint32_t mEdgeChannel = 0;
        EdgeType mEdgeType = EdgeType::Falling;
        BitStateMap mBitStatesRequiredDuringEdge;

        bool operator==(const Edge& other) const = default;
    };

    // The accepted pulse width, in seconds.
    struct DurationRange {
        double mBegin = 0.0;
        double mEnd = 0.0;

        bool operator==(const DurationRange& other) const = default;
    };

    struct Pulse {
        // Channel 0, Negative, 0.0 to 0.0 seconds, no bit states.
        Pulse();

        uint32_t mPulseChannel = 0;
        PulseType mPulseType = PulseType::Negative;
        DurationRange mDurationRange;
        BitStateMap mBitStatesRequiredDuringPulse;

        bool operator==(const Pulse& other) const = default;
    };

    // Disabled, with a falling edge on channel 0 and no bit states.
    DigitalTriggerSettingsData();

    // The size of the record itself; the maps' nodes are not counted.
    size_t GetMemoryBytes() const override;

    bool IsPulseTrigger() const { return std::holds_alternative<Pulse>(mTrigger); }

    // Every member equal: doubles with ==, so a NaN never compares equal; the triggers when they hold the same
    // alternative with equal contents.
    bool operator==(const DigitalTriggerSettingsData& other) const;

    uint64_t mId = 0;
    // The node searches only while this is true.
    bool mEnabled = false;
    std::variant<Edge, Pulse> mTrigger;
};

template <>
struct EnumeratorNames<DigitalTriggerSettingsData::TriggerType> {
    static constexpr std::array<std::string_view, 2> kNames{"Edge", "Pulse"};
};

template <>
struct EnumeratorNames<DigitalTriggerSettingsData::EdgeType> {
    static constexpr std::array<std::string_view, 2> kNames{"Rising", "Falling"};
};

template <>
struct EnumeratorNames<DigitalTriggerSettingsData::PulseType> {
    static constexpr std::array<std::string_view, 2> kNames{"Negative", "Positive"};
};

template <>
struct EnumeratorNames<DigitalTriggerSettingsData::BitState> {
    static constexpr std::array<std::string_view, 2> kNames{"Low", "High"};
};

} // namespace Tervan::Graph
