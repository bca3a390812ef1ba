#pragma once

#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class DigitalCreatorNodeInternals;
} // namespace Detail

// Encodes each packed digital sample vector on "in" into one DigitalData chunk stamped with the sample rate of the last
// sampling configuration as an exact fraction, and passes sampling configurations through unchanged, so a store on
// "out" receives exactly the records it takes. Vectors that arrive before any sampling configuration are dropped.
class DigitalCreatorNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DigitalCreatorNode();
    ~DigitalCreatorNode() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has exactly one pipe and "out" at least one.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Also while an output index attached again has what it held to get.
    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Handles at most one record, which is consumed whatever happens; on an error nothing is sent:
    // - any other record than a VectorData<uint8_t> or a SamplingConfigurationData: std::runtime_error "Data type is
    //   unsupported by DigitalCreator";
    // - a sample rate whose exact fraction does not fit two signed 64-bit terms: std::range_error "Number too large" or
    //   "Number too small"; not finite: std::range_error "Number is not finite". The previous rate stays in force;
    // - a vector while the rate in force is 0: std::runtime_error "Cannot encode digital data at a sample rate of 0".
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::DigitalCreatorNodeInternals> mInternals;
};

} // namespace Tervan::Graph
