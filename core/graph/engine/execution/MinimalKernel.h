#pragma once

#include "graph/engine/execution/Kernel.h"

#include <memory>
#include <vector>

namespace Tervan::Graph {

// A node kind that does nothing yet: its state is a plain NodeState, it has no ports, offers and accepts no
// interface, is always valid and has no work. Kinds whose real kernel is not built derive from it, so the kernel
// factory can already create them under their type ids.
class MinimalKernel : public Kernel {
public:
    ~MinimalKernel() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // The plain node state's converter, and the raw byte vector's for kinds that carry raw USB data.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

protected:
    enum class RawBytes { NotCarried, Carried };

    explicit MinimalKernel(Tervan::TypeId typeId, RawBytes rawBytes = RawBytes::NotCarried);

private:
    const RawBytes mRawBytes;
};

} // namespace Tervan::Graph
