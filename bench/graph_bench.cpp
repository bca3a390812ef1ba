// Graph actions dispatched into a running graph of 64 children, per action: AddNode (a child built, named, mirrored
// and subscribed), AddPipe (two children connected with their kernels stopped around it, both mirrored) and a routed
// SetName (one child dispatch and a mirror); and a snapshot of the graph state to JSON. Baselines: the same SetName
// dispatched straight into a lone node, a lone node built and destroyed, and the graph's state conversion without its
// children.

#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/actions/graph/RemoveNode.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/graph/RouteAction.h"
#include "graph/actions/node/SetName.h"
#include "graph/engine/Graph.h"
#include "graph/engine/Node.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/engine/execution/MinimalKernel.h"
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace Tervan::Graph;

constexpr uint64_t kChildren = 64;
constexpr const char* kKind = "Tervan::Graph::DigitalStore";

class PoolProvider : public TaskExecutorProvider {
public:
    explicit PoolProvider(std::shared_ptr<Tervan::Tasks::TaskExecutor> pool) : mPool(std::move(pool)) {}
    std::shared_ptr<Tervan::Tasks::TaskExecutor> GetTaskExecutor() override { return mPool; }

private:
    std::shared_ptr<Tervan::Tasks::TaskExecutor> mPool;
};

Tervan::DependencyInjector MakeInjector(std::shared_ptr<Tervan::Tasks::TaskExecutor> pool) {
    Tervan::DependencyInjector injector;
    injector.Add(std::make_shared<PoolProvider>(std::move(pool)));
    injector.Add(std::make_shared<DefaultKernelExecutorProvider>(injector));
    injector.Add(std::make_shared<DefaultMemoryManagerProvider>());
    return injector;
}

// A stand-in kind with one input and one output port, so that children can be piped together.
class PortedKernel final : public MinimalKernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    PortedKernel() : MinimalKernel(TypeId()) {}
    std::shared_ptr<NodeState> GetInitialState() override {
        auto state = MinimalKernel::GetInitialState();
        state->mInputPorts["in"] = PortDescription{1, {"record"}, {}};
        state->mOutputPorts["out"] = PortDescription{1, {"record"}, {}};
        return state;
    }
};

TERVAN_DEFINE_TYPE_ID(PortedKernel, "GraphBench::PortedKernel")

// A root node running a graph of kChildren children with ids 1 to kChildren, on a pool of four workers.
class GraphUnderTest {
public:
    GraphUnderTest()
        : mPool(std::make_shared<Tervan::Tasks::TaskExecutor>(4)),
          mInjector(MakeInjector(mPool)),
          mRoot(std::make_unique<Node>(mInjector, std::make_unique<Graph>([](const KernelFactory&, const std::string&) {
                                           return std::unique_ptr<Kernel>(std::make_unique<PortedKernel>());
                                       }))) {
        for (uint64_t id = 1; id <= kChildren; ++id) {
            AddNode(id);
        }
    }
    ~GraphUnderTest() { mRoot.reset(); }

    Node& Root() { return *mRoot; }
    const Tervan::DependencyInjector& Injector() const { return mInjector; }

    void AddNode(uint64_t id) {
        GraphActions::AddNode action;
        action.mId = id;
        action.mName = "node " + std::to_string(id);
        action.mNodeType = kKind;
        mRoot->Dispatch(action);
    }
    void RemoveNode(uint64_t id) {
        GraphActions::RemoveNode action;
        action.mId = id;
        mRoot->Dispatch(action);
    }

private:
    std::shared_ptr<Tervan::Tasks::TaskExecutor> mPool;
    Tervan::DependencyInjector mInjector;
    std::unique_ptr<Node> mRoot;
};

void BM_AddNode(benchmark::State& state) {
    GraphUnderTest graph;
    const uint64_t id = kChildren + 1;
    for (auto _ : state) {
        graph.AddNode(id);
        state.PauseTiming();
        graph.RemoveNode(id);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddNode)->Unit(benchmark::kMicrosecond);

// Baseline: building and destroying a lone node of the same kind, which AddNode includes.
void BM_LoneNodeBuilt(benchmark::State& state) {
    GraphUnderTest graph;
    for (auto _ : state) {
        Node node(graph.Injector(), std::make_unique<PortedKernel>());
        benchmark::DoNotOptimize(node.GetState());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoneNodeBuilt)->Unit(benchmark::kMicrosecond);

void BM_AddPipe(benchmark::State& state) {
    GraphUnderTest graph;
    uint64_t from = 1;
    for (auto _ : state) {
        GraphActions::AddPipe add;
        add.mId = 1;
        add.mPipe.mFrom = {from, "out", 0};
        add.mPipe.mTo = {from % kChildren + 1, "in", 0};
        graph.Root().Dispatch(add);
        state.PauseTiming();
        GraphActions::RemovePipe remove;
        remove.mId = 1;
        graph.Root().Dispatch(remove);
        from = from % kChildren + 1;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddPipe)->Unit(benchmark::kMicrosecond);

void BM_RouteSetName(benchmark::State& state) {
    GraphUnderTest graph;
    uint64_t count = 0;
    for (auto _ : state) {
        auto setName = std::make_unique<NodeActions::SetName>();
        setName->mName = (++count % 2) != 0 ? "odd" : "even";
        GraphActions::RouteAction route;
        route.mNodeId = kChildren / 2;
        route.mAction = std::move(setName);
        graph.Root().Dispatch(route);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteSetName)->Unit(benchmark::kMicrosecond);

// Baseline: the same action dispatched straight into a lone node.
void BM_LoneNodeSetName(benchmark::State& state) {
    GraphUnderTest graph;
    Node node(graph.Injector(), std::make_unique<PortedKernel>());
    uint64_t count = 0;
    for (auto _ : state) {
        NodeActions::SetName setName;
        setName.mName = (++count % 2) != 0 ? "odd" : "even";
        node.Dispatch(setName);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoneNodeSetName)->Unit(benchmark::kMicrosecond);

void SnapshotToJson(benchmark::State& state, Node& root) {
    Tervan::ConverterRegistry registry;
    registry.AddConverters(root.GetConverters());
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto document = registry.ToJson(*root.GetState());
        bytes += document.MemberCount();
        benchmark::DoNotOptimize(document.MemberCount());
    }
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(bytes);
}

void BM_GraphStateToJson64(benchmark::State& state) {
    GraphUnderTest graph;
    SnapshotToJson(state, graph.Root());
}
BENCHMARK(BM_GraphStateToJson64)->Unit(benchmark::kMicrosecond);

// Baseline: the graph's own state with no children.
void BM_GraphStateToJsonEmpty(benchmark::State& state) {
    GraphUnderTest graph;
    for (uint64_t id = 1; id <= kChildren; ++id) {
        graph.RemoveNode(id);
    }
    SnapshotToJson(state, graph.Root());
}
BENCHMARK(BM_GraphStateToJsonEmpty)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
