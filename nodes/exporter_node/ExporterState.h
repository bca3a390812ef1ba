#pragma once

#include "exporter_node/SignalType.h"
#include "graph/state/AnalogState.h"
#include "graph/state/NodeState.h"
#include "tervan_base/TypeId.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace Tervan::Graph {

namespace Detail {
// Stands in for the analog state part in the digital exporter's state.
struct NoAnalogStatePart {};
} // namespace Detail

// The state of an export node: how many export requests wait in its queue and how far the one in progress has come.
// The analog kind also carries the analog state part. Type ids "Tervan::Graph::DigitalExporterState" and
// "Tervan::Graph::AnalogExporterState".
template <SignalType Signal>
struct ExporterState : public virtual NodeState,
                       public std::conditional_t<Signal == SignalType::Analog, AnalogState, Detail::NoAnalogStatePart> {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    struct RequestProgress {
        // The id of the export request in progress.
        uint64_t mId = 0;
        // Share of the request's samples read so far, 0 to 100.
        double mPercentComplete = 0.0;

        bool operator==(const RequestProgress& other) const = default;
    };

    ExporterState();
    ExporterState(const ExporterState& other);
    ~ExporterState() override;

    std::shared_ptr<Redux::State> Clone() const override;

    // Unset while no request is in progress.
    std::optional<RequestProgress> mRequestProgress;
    // Requests queued and not yet started; the one in progress is not counted.
    uint64_t mRequestsInQueue = 0;
};

// Instantiated once, in ExporterState.cpp, so that each type id string exists once.
extern template struct ExporterState<SignalType::Digital>;
extern template struct ExporterState<SignalType::Analog>;

} // namespace Tervan::Graph
