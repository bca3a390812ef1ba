#pragma once

#include "graph/engine/execution/Kernel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalogTriggerNodeInternals;
} // namespace Detail

// Searches a live analog stream for threshold crossings. The stream arrives on "data-in" (AnalogData chunks, each
// run of them preceded by the SamplingConfigurationData of its stream) and is kept in the node's own collection;
// settings arrive as AnalogTriggerSettingsData on "settings-in". Every trigger found, and in auto mode every trigger
// forced by the timeout, leaves on "results-out" as an AnalogTriggerResultData. After a crossing a hold-off follows
// in which no trigger is taken. Data behind the search is discarded as the search moves on.
//
// The search runs once a sampling configuration, settings and a first chunk have arrived. Its result does not depend
// on how the stream is cut into chunks: the side of the threshold a search has seen and the start of its timeout
// carry over from one pass to the next. A crossing never spans two streams: after a new sampling configuration the
// search starts afresh at the first sample of the new stream, while sample numbers (and so trigger times, computed
// with the latest configuration) continue. While no settings have arrived the node keeps only the most recent
// kUnarmedWindowSamples samples (whole chunks), and its search starts at the oldest sample kept.
class AnalogTriggerNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // How many of the most recent samples (at least; whole chunks) the node keeps while it waits for settings.
    static constexpr int64_t kUnarmedWindowSamples = int64_t{1} << 24;

    AnalogTriggerNode();
    ~AnalogTriggerNode() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "settings-in" and "data-in" have exactly one pipe each and "results-out" at least one.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Takes every pending record of "data-in", then of "settings-in", runs one search pass and, when data arrived,
    // queues a progress update. Refused records throw std::runtime_error (the record is consumed; the records before
    // it stay taken, those behind it wait for the next pass, and no search runs in this pass):
    // - "AnalogData reqires preceeding SamplingConfigurationData", "Failed to dynamic_pointer_cast AnalogData",
    //   "Data type is unsupported by AnalogTriggerNode" and "Only AnalogTriggerSettingsData are allowed on data-in";
    // - a sampling configuration whose rate is not a finite positive number, or whose rate would turn the current
    //   hold-off or timeout into a sample count beyond 64 bits (the configuration before it stays);
    // - settings whose hold-off or timeout is negative or not finite, or would count beyond 64 bits of samples at
    //   the current rate (the settings before them stay, also in the state).
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // The converters of the settings, the result and the state, in this order.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::AnalogTriggerNodeInternals> mInternals;
};

} // namespace Tervan::Graph
