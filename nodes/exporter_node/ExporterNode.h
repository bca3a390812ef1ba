#pragma once

#include "exporter_node/SignalType.h"
#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
template <SignalType Signal>
class ExporterNodeInternals;
} // namespace Detail

// Exports a span of stored samples to a raw file or in its result. The digital kind (type id
// "Tervan::Graph::DigitalExporterNode") reads a digital store, the analog kind ("Tervan::Graph::AnalogExporterNode") an
// analog store, each through the store interface handed in with SetApi.
//
// Takes ExportRequestData and RequestCancelData records on "in" and sends ExportResultData and CancelCompletedData
// records on "out". Requests are queued and exported one at a time, lowest request id first, at most 1,000,000 samples
// per pass, so that a long export shares the task pool and reports its progress in the node's state
// (ExporterState) between passes. A file export writes a new file beside the destination and renames it over the
// destination only when complete, so a failed or cancelled export leaves the destination as it was.
//
// The analog kind converts samples with the multiplier and offset of the last AnalogActions::SetValueConfiguration
// dispatched to it; until one arrives its exports end with an error result.
//
// A store removed while still connected (NodeActions::ApiProviderRemoved) ends the exports made so far and the requests
// waiting on "in" at once, whether the node runs or not, each with an error result and the line "Export <id> [to
// <path>] failed: Attempted to use Reader when its data collection has been destroyed.", as a pass reading the store
// would meet it; the node keeps the store interface, whose later exports fail at their first step.
template <SignalType Signal>
class ExporterNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    ExporterNode();
    // Ends the unfinished exports without a word: their new files are removed, no record is sent.
    ~ExporterNode() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" and "out" each have exactly one pipe, and a store interface is held.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // True while an export is queued or in progress, else when an input holds a record. Never waits for a pass.
    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Handles every record on "in", then steps the current export once. A request whose id is already queued throws
    // std::runtime_error "Duplicate export request ID encountered" (the records after it wait for the next pass);
    // records of other types are dropped.
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Queued and running exports go on after the next start.
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Takes the kind's store interface, releasing the one held before; the index is ignored. A null interface throws
    // std::runtime_error "Cannot UniquePtrCast nullptr", another class "UniquePtrCast failed"; the interface held
    // before then stays. Exports already made keep their own readers.
    void SetApi(std::unique_ptr<Api> api, size_t index) override;
    // Releases the store interface. The exports queued and running, and the requests waiting on "in", then end at
    // once, each with an error result and the line "Export <id> [to <path>] failed: its store was disconnected from the
    // exporter", their new files removed: without a store the node is not started again. Never waits for a running
    // pass; that pass ends them, and leaves a request it finds on "in" once another store was handed in to that store.
    void ClearApi(size_t index) override;
    // RequestCancelDataJsonConverter, ExporterStateJsonConverter of the kind, CancelCompletedDataJsonConverter,
    // ExportRequestDataJsonConverter, ExportResultDataJsonConverter.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::ExporterNodeInternals<Signal>> mInternals;
};

using DigitalExporterNode = ExporterNode<SignalType::Digital>;
using AnalogExporterNode = ExporterNode<SignalType::Analog>;

// Instantiated once, in ExporterNode.cpp, so that each type id string exists once.
extern template class ExporterNode<SignalType::Digital>;
extern template class ExporterNode<SignalType::Analog>;

} // namespace Tervan::Graph
