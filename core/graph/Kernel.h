#pragma once

#include "graph/Api.h"
#include "graph/NodeState.h"
#include "graph/PipeState.h"
#include "graph/Port.h"
#include "tervan_base/ConvertableObject.h"
#include "tervan_base/Converter.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/ReduxStore.h"
#include "tervan_base/TypeId.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Tervan::Graph {

class InternalPipeDock;

// The code of one node kind. The node that owns the kernel drives it only through these operations:
// - GetInitialState once, while the node is built; the record becomes the first state of the node's store.
// - Initialize once, right after the store exists. The kernel keeps the dock, may keep the store, the injector and
//   the memory callback, and registers the thunks and reducers of its own actions on the store. It binds its ports
//   on the dock here or in StartExecution.
// - IsValid, ShouldProcess, StartExecution, ShutdownExecution, GetApi, SetApi, ClearApi and GetConverters inside a
//   dispatch of the node's store, so never at the same time as one another; the dispatcher they get is the store's
//   internal one, through which further actions are dispatched at once, nested.
// - Execute for one pass of the node's work on a task pool thread, outside the store's dispatch lock, with the
//   store's external dispatcher; again and again while ShouldProcess last said true, never two passes at once.
// Kernels are owned through std::unique_ptr and never copied or moved.
class Kernel : public ConvertableObject {
public:
    // What the node gives its kernel at Initialize.
    struct Configuration {
        // Takes the signed change, in bytes, of the memory the kernel holds outside its pipes. A kernel that keeps
        // data calls it, from whichever of its threads changes its holdings, and keeps a copy of the function.
        std::function<void(int64_t)> memoryCallback;
    };

    explicit Kernel(::Tervan::TypeId typeId);
    ~Kernel() override = 0;

    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    Kernel(Kernel&&) = delete;
    Kernel& operator=(Kernel&&) = delete;

    // The node's first state, holding the kind's port declarations and initial execution state; a node kind's own
    // state record is handed out with NodeStatePart.
    virtual std::shared_ptr<NodeState> GetInitialState() = 0;

    // `dock` is a handle of the node's own pipe dock, moved into the kernel.
    virtual void Initialize(Redux::ReduxStore& store,
                            InternalPipeDock&& dock,
                            DependencyInjector injector,
                            const Configuration& configuration) = 0;

    // Whether the kernel can run with its current connections and settings; false keeps or puts the node Invalid.
    virtual bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // Whether the kernel has work, given the states of its input pipes. The default says true when any input pipe
    // holds data; kernels whose readiness depends on something else override it.
    virtual bool ShouldProcess(const std::map<Port, PipeState>& pipeStates);

    // Called each time the node is started.
    virtual void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // One pass of the node's work.
    virtual void Execute(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // Called each time the node is stopped.
    virtual void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // A new object of the interface this kernel offers to other nodes; the default offers none (an empty pointer).
    virtual std::unique_ptr<Api> GetApi();

    // Hands the kernel the interface for its interface slot `index` (never a null one). The default releases it.
    virtual void SetApi(std::unique_ptr<Api> api, size_t index);

    // Takes the interface of slot `index` away again. The default does nothing.
    virtual void ClearApi(size_t index);

    // Newly made converters for the kernel's own actions, records and states; the default offers none.
    virtual std::vector<std::unique_ptr<Converter>> GetConverters();
};

} // namespace Tervan::Graph
