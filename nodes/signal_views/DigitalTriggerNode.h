#pragma once

#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class DigitalTriggerNodeInternals;
} // namespace Detail

// Searches live digital channels for an edge or a pulse on one channel at which other channels have required levels,
// and sends one DigitalTriggerResultData on "out" when it finds one. Each index of "in" carries one channel (its
// DigitalData chunks, each run preceded by the stream's SamplingConfigurationData), kept in a collection of the
// node's own; a channel number in the settings is an index of "in". DigitalTriggerSettingsData on "settings" arm the
// node, and the state shows the last settings taken on; after one result it searches no further until new settings
// arrive.
//
// A pass takes every pending settings record and at most one record per index of "in", then searches: the trigger
// channel is searched edge by edge (or pulse by pulse), each find queued as a candidate and checked against the
// required levels once every required channel's data covers it. Stepping goes on within the pass until a candidate
// is accepted, the search reaches the end of the trigger channel's data (or an unfinished pulse), or a candidate waits
// for data of another channel. After a pass that took data, the node reports as progress, per configured channel,
// the time where the data it has received ends.
//
// Each channel keeps the time line of the store that feeds it: a sampling configuration equal to the channel's last
// changes nothing, and one at another rate or sample zero drops the samples the channel holds and goes on where they
// ended; a Start gives every channel a new collection, numbered from 0, that goes on where the old one's data ended.
//
// Refused without effect (the records are dropped): settings whose pulse duration bounds are negative or not finite,
// or exceed 64 bits once converted to samples at the pulse channel's rate; sampling configurations whose rate is not
// a finite number above 0. Records of other kinds, and chunks that arrive before their channel's sampling
// configuration, are dropped too.
//
// Memory: while armed, each channel keeps only the data from the oldest sample that the search position or a queued
// candidate still needs. While not armed (no settings, disabled, or triggered), each channel keeps at least its last
// kUnarmedWindowSamples samples and everything that arrived in the current pass.
class DigitalTriggerNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // The window of recent samples each channel keeps while the node is not armed.
    static constexpr int64_t kUnarmedWindowSamples = int64_t{1} << 24;

    DigitalTriggerNode();
    ~DigitalTriggerNode() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has at least one pipe, "settings" exactly one and "out" at least one.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Reads every attached index of "in" from now on, with a new, empty channel each: the search starts again at
    // sample 0 with no queued candidate. The settings and whether the node has triggered stay.
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // One pass as described above. Errors of the collections leave the pass as they are.
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // The settings', the result's and the state's converters.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::DigitalTriggerNodeInternals> mInternals;
};

} // namespace Tervan::Graph
