#pragma once

#include "graph/engine/execution/Kernel.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/redux/ReduxStore.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class GraphInternals;
} // namespace Detail

// A graph of child nodes, run as the kernel of a root node whose store is the graph store (its state a GraphState) and
// whose pipe dock carries the graph's own ports.
//
// The graph actions dispatched into the graph store are carried out by thunks: each first dispatches its private
// action, which checks the request against the graph state and records it, and only then acts on the children
// (creates, connects, hands interfaces, starts, stops, forwards). A failure before the first step on a child leaves
// the graph state as it was; after a step on a child nothing is undone (a refused start aside, see StartExecution),
// so the record matches the live children. Every child's own state is mirrored into the graph state: at once after
// each thunk's step on it, and afterwards by updates the child's store notifications queue into the graph store.
// A routed action that the child has no handler for (no thunk, no Apply, no reducer) is published by the child as an
// equal state and logged with the child's id, its kind and the action. Removed children are destroyed on the task
// pool; the graph's teardown waits for those destructions and then destroys the remaining children, highest id first.
//
// A child removed while it lends its interface to others leaves them holding it (its readers fail from then on); each
// of them is told at once with NodeActions::ApiProviderRemoved, whether the graph runs or not.
//
// In an executing graph, a child that a pipe or interface change leaves valid but stopped (it was invalid before, or
// the change made it so and back) is started, so that the records queued for it go on.
//
// Lock order: the graph store's dispatch lock before a child store's; children reach the graph store only by queued
// dispatches.
class Graph final : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    // Makes the kernel of a child of the named kind; the graph's own factory is handed in.
    using KernelCreator = std::function<std::unique_ptr<Kernel>(const KernelFactory& factory, const std::string& type)>;

    // Children are made by the graph's kernel factory.
    Graph();
    // Children are made by `createKernel` (for tests that need kernels of their own making under the factory's type
    // ids); an empty function means the factory.
    explicit Graph(KernelCreator createKernel);
    ~Graph() override;

    // Named "Vantix Graph", category Graph, Stopped, no ports; no children; plugins are the factory's type ids.
    std::shared_ptr<NodeState> GetInitialState() override;
    // Registers the SetPorts reducer and the thunks of the graph actions. Throws TervanException "Unable to obtain
    // desired interface" when the injector has no task executor provider. The configuration is not used.
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // Always true: the root node never becomes invalid.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Starts every child, in ascending id order. A start is refused before any child starts when a child that is not
    // executing is invalid (each such child's id is logged, and the first refuses with its execution-state error);
    // a child that fails to start otherwise has the children this start started stopped again. Either way every
    // child is left as it was, but for an invalid child that now shows Invalid, and children already executing run
    // on.
    // The start that follows a suspension only resumes: it starts again exactly the children the suspension took
    // out of Executing. A child that was not executing then (added since, valid or Invalid) is neither started nor
    // checked; one that fails to start again stays stopped with the line "Node <id> stays stopped: its start failed:
    // <why>", and the start itself succeeds.
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Does nothing: the children do the work.
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Stops every child, in ascending id order.
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Suspends every executing child, in ascending id order, for the start that follows a change of the graph's own
    // ports (a bridge's, or the wiring of the ports a SetPorts declared): a child's work that runs on across a restart
    // (a capture) runs on across the graph's. The other children are left as they are. A stop in place of that start
    // shuts the suspended children down.
    bool SuspendExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // New converters: every child's (ascending id, each in its own order), then the graph and node state converters,
    // the routed action's, and those of the graph actions and of StartExecution.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::GraphInternals> mInternals;
};

} // namespace Tervan::Graph
