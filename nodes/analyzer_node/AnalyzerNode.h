#pragma once

#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalyzerNodeInternals;
} // namespace Detail

// Runs one protocol-analyzer plug-in inside a graph. The client loads plug-in libraries (LoadAnalyzers), selects one
// and sets its settings; the node then runs the plug-in's analysis on a worker thread over the digital stores handed
// to it with ConnectApi at indexes 0 to 15 (index k is the plug-in's channel k), publishes new frames as rows on
// "frames" every 100 ms of clock time, answers render requests on "requests" with bubbles and markers on "results",
// and can run the plug-in's simulation generator, sending each simulated channel on its index of "simulation".
//
// State: LegacyAnalyzerState; only its plug-in list and current analyzer change, through the node's handlers.
// Outputs are sent on the indexes attached when the node starts; records for other indexes are dropped.
class AnalyzerNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalyzerNode();
    ~AnalyzerNode() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    // Needs a ClockProvider in the injector (TervanException "Unable to obtain desired interface").
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // Always: the node may run with nothing connected.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Stops and joins a running analysis, for good, saying so (waiting for its loop at most a grace period); nothing
    // else: the state keeps showing it, and a simulation stays on, making no steps while the node is stopped.
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // As ShutdownExecution, for a restart around an edit of the node's pipes or interfaces, which its line names.
    // False: nothing runs on across the edit.
    bool SuspendExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // A new AnalyzerNodeApi over the node.
    std::unique_ptr<Api> GetApi() override;
    // A DigitalStoreApi for channel `index`, below 16: TervanException "Incompatible API" for another interface (which
    // is destroyed), std::out_of_range for an index of 16 or more; the slot is then unchanged.
    void SetApi(std::unique_ptr<Api> api, size_t index) override;
    // std::out_of_range for an index of 16 or more.
    void ClearApi(size_t index) override;
    // The state's, the nine actions', the render request's and result's converters, in that order, then the JSON
    // document record's, so that frame rows reach a client through a graph output.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

    // Whether the node's text thread runs a job (frame rows, a render's texts) whose result no pass has taken yet. For
    // tests, which wait for it before they look at the outputs.
    bool IsTextJobRunning() const;
    // Whether a simulation step is being made, or waits for a pass to take it. For tests, as above.
    bool IsSimulationStepRunning() const;

private:
    std::shared_ptr<Detail::AnalyzerNodeInternals> mInternals;
};

} // namespace Tervan::Graph
