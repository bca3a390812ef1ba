#pragma once

#include "graph/engine/Api.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/redux/ReduxStore.h"

#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalogStoreInternals;
} // namespace Detail

// The node that keeps one analog channel in memory. It appends every AnalogData chunk of its input "in" to its
// collection, takes the sampling configuration records that precede them, and forwards every record unchanged on
// "out". Other nodes read the collection through the AnalogStoreApi that GetApi hands out. Through its thunks it sets
// the value configuration, discards old data, and writes its content to a file or restores it from one.
class AnalogStore : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogStore();
    // Interfaces handed out stay safe to use, but their readers fail from now on, as readers of a destroyed
    // collection: "Attempted to use Reader when its data collection has been destroyed.".
    ~AnalogStore() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // True when input "in" has exactly one pipe.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // One record of "in": a chunk is stored, a sampling configuration taken; either is then forwarded. Any other
    // record throws std::runtime_error "unknown Data" and is dropped.
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // A new AnalogStoreApi over the store's collection, on every call.
    std::unique_ptr<Api> GetApi() override;
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::AnalogStoreInternals> mInternals;
};

} // namespace Tervan::Graph
