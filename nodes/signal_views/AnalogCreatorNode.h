#pragma once

#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalogCreatorNodeInternals;
} // namespace Detail

// Turns each raw analog sample vector on "in" into one AnalogData chunk that shares the vector's samples, and passes
// sampling configurations through unchanged, so a store on "out" receives exactly the records it takes.
class AnalogCreatorNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogCreatorNode();
    ~AnalogCreatorNode() override;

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
    // Handles at most one record; any other record than a VectorData<int16_t> or a SamplingConfigurationData throws
    // std::runtime_error "Data type is unsupported by AnalogCreator" (the record is consumed, nothing sent).
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::AnalogCreatorNodeInternals> mInternals;
};

} // namespace Tervan::Graph
