#pragma once

#include "graph/engine/Api.h"
#include "graph/engine/Port.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/PipeConsumer.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/callbacks/CallbackRegistration.h"
#include "tervan_base/callbacks/WorkingToken.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/redux/Action.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class NodeInternals;
} // namespace Detail

// One kernel with everything that runs it: its own store, its pipe dock, its worker on the kernel executor and a
// memory trigger. Everything that changes the node goes through its store. Starting, stopping, re-prioritising and
// re-checking for work are thunks of the node actions (StartExecution, StopExecution, SetExecutionPriority,
// CheckIfShouldProcess); connection and interface changes are dispatched as a StoppedKernelAction, which stops an
// executing kernel around them and starts it again if it is still valid afterwards. A start refused for an invalid
// kernel leaves the node Invalid; one whose kernel's StartExecution throws leaves a node that was not executing
// Stopped, as it was, with its worker off.
//
// The worker is registered at the first start, enabled while the node executes, and runs passes only while the
// kernel's ShouldProcess says there is work. A pass after which every input pipe is empty asks ShouldProcess at once
// (under the dispatch lock) and, without work, parks the worker there instead of coming back for an empty pass; an
// input pipe turning non-empty wakes it directly on the pushing thread, when data on any one input gives the kernel
// work. For kernels whose readiness needs more than that, the states the dock publishes whenever an input pipe turns
// empty or non-empty wake it, as do CheckIfShouldProcess and a start.
//
// The memory figure (NodeState's memory bytes) is what the kernel reports through its memory callback plus the bytes
// queued in the dock's pipes: records the kernel has yet to read, and records on an output port that no consumer has
// taken. Both are counted as they change, whether or not the kernel runs: a pipe hands its bytes on whenever they have
// moved by 2 MiB or it has emptied, and the state shows the total whenever it moves into another MiB or back to zero.
//
// Any thread may call the operations. Every one of them except GetState and Subscribe takes the store's dispatch lock,
// so none may be called from within a dispatch of the same node (a thunk, a FunctionAction or StoppedKernelAction
// function, or a kernel operation called from them): that code dispatches through the dispatcher it was given.
// Stopping the kernel does not wait for a pass that has already begun (see Kernel for what that asks of a kernel).
class Node {
public:
    // Builds the pipe dock and the store (from the kernel's initial state), the memory trigger, initialises the kernel
    // and registers the thunks. Throws TervanException "Unable to obtain desired interface" when the injector has no
    // task executor, memory manager or kernel executor provider. `kernel` must not be null.
    Node(DependencyInjector injector, std::unique_ptr<Kernel> kernel);
    // Waits for a running pipe-state callback and a running pass of the kernel, then destroys the kernel and lets go
    // of the store. Must not run within a dispatch or a pass of this node. The store may outlive the node (a kernel's
    // work may keep a dispatcher of it, and actions queued before still come): node actions applied afterwards do
    // nothing, but a FunctionAction still runs its function.
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // A synchronous dispatch into the node's store.
    void Dispatch(const Redux::Action& action);
    // The same, telling whether the node has a handler for the action (see ReduxStore::DispatchAndTellIfHandled).
    bool DispatchAndTellIfHandled(const Redux::Action& action);
    // The node's kind: its kernel's type id, as AddNode names it.
    TypeId GetKind() const;
    // The store's current state; null when it is not a NodeState.
    std::shared_ptr<const NodeState> GetState() const;
    // Subscribes to the node's store.
    CallbackRegistration Subscribe(std::function<void(WorkingToken)> subscriber);

    // The kernel's interface for other nodes (may be empty).
    std::unique_ptr<Api> GetApi();
    // Hands the kernel an interface for its slot `index`, with the kernel stopped around it. A null `api` throws
    // std::runtime_error "Cannot set Api to nullptr.  Use ClearApi instead." and dispatches nothing.
    void SetApi(std::unique_ptr<Api> api, size_t index);
    // Takes the interface of slot `index` away, with the kernel stopped around it.
    void ClearApi(size_t index);
    // Newly made converters of the kernel.
    std::vector<std::unique_ptr<Converter>> GetConverters();

    // Records the connection of the input port in the node state and makes `reader` the source of that port, with
    // the kernel stopped around both. The checks of the Connect action come first; when one fails, `reader` is left
    // alone.
    void ConnectInput(PipeReader&& reader, const std::string& portName, size_t index);
    void ConnectInput(PipeReader&& reader, const Port& port);
    // Records the connection of the output port and returns a reader of that port's pipe, for the downstream node
    // (`consumer`, when the caller names it: InternalPipeDock::GetOutputConsumer).
    PipeReader ConnectOutput(const std::string& portName,
                             size_t index,
                             std::optional<PipeConsumer> consumer = std::nullopt);
    // Records the disconnection and takes the source of the input port away; records already forwarded stay readable.
    void DisconnectInput(const std::string& portName, size_t index);
    // Records the disconnection only: the output port keeps its pipe, which ends when the consumer drops its reader.
    void DisconnectOutput(const std::string& portName, size_t index);

private:
    std::shared_ptr<Detail::NodeInternals> mInternals;
};

} // namespace Tervan::Graph
