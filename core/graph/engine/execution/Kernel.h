#pragma once

#include "graph/engine/Api.h"
#include "graph/engine/Port.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/redux/ReduxStore.h"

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
// - IsValid, ShouldProcess, StartExecution, ShutdownExecution, SuspendExecution, GetApi, SetApi, ClearApi and
//   GetConverters inside a dispatch of the node's store, so never at the same time as one another; the dispatcher
//   they get is the store's internal one, through which further actions are dispatched at once, nested. A stop around
//   a connection or interface change calls SuspendExecution in place of ShutdownExecution.
// - Execute for one pass of the node's work on a task pool thread, outside the store's dispatch lock, with the
//   store's external dispatcher; again and again while ShouldProcess last said true, never two passes at once.
// Kernels are owned through std::unique_ptr and never copied or moved.
//
// A pass may overlap every other operation. Stopping the node (on its own, or around a connection or interface
// change) only keeps further passes from starting: it cannot wait for the pass that is running, because that pass may
// be dispatching into its own node, whose dispatch lock the stopping operation holds. So StartExecution,
// ShutdownExecution, SuspendExecution, IsValid, ShouldProcess, GetApi, SetApi, ClearApi, GetConverters and a
// reconnection of the node's ports can all run while the last pass is still in Execute. Every kernel therefore keeps
// to this contract:
// - State that Execute shares with the other operations is guarded by a lock of the kernel's own. That lock comes
//   after the node's dispatch lock in the lock order: Execute never holds it while it dispatches into its node.
// - Interfaces handed in by SetApi are held in shared ownership. A pass copies the pointers it needs under the
//   kernel's lock when it starts and works with the copies; SetApi and ClearApi only replace the kernel's pointer,
//   so an interface that a pass still uses lives until the pass lets go of it.
// - The readers a kernel takes from its dock stay its readers for the node's life: connecting, replacing or
//   disconnecting an input swaps the source behind the port's own pipe, never the pipe the kernel reads. Bound once,
//   in Initialize or at the first StartExecution (no pass runs before it), and then used only by passes, the readers
//   and the kernel's writers need no lock of the kernel's; ports bound again later are shared state like any other.
// - Execute waits for no other thread's work that needs the node's dispatch lock (a stop may hold that lock while the
//   pass runs); it only takes the lock itself, by dispatching.
// Only the node's teardown waits for a running pass; the kernel is destroyed after that. Actions the kernel queues
// into its own store (DispatchAsync) may still be applied while the node is torn down, so the thunks a kernel
// registers must not use the kernel once it may be gone (they hold shared state, not the kernel).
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
    // holds data; kernels whose readiness depends on something else override it. The node also asks it about states
    // that differ from the current ones in one input's hasData (to learn whether data on any one input gives the kernel
    // work, so that such data may wake it directly), so an answer must not change the kernel.
    virtual bool ShouldProcess(const std::map<Port, PipeState>& pipeStates);

    // Called each time the node is started.
    virtual void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // One pass of the node's work.
    virtual void Execute(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // Called each time the node is stopped.
    virtual void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) = 0;

    // Called in place of ShutdownExecution when the node stops only to start again around a change of its connections
    // or interfaces (a pipe added or removed at one of its ports): StartExecution follows in the same dispatch (for
    // the graph node around the wiring of the ports a SetPorts declared, in a later dispatch of the same caller). The
    // default shuts down and returns false. A kernel whose work runs on across such a change (a capture) keeps it
    // going and returns true: when the change leaves it invalid or its start fails, ShutdownExecution follows then.
    virtual bool SuspendExecution(Redux::ReduxStore::Dispatcher& dispatcher);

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
