// Records through a chain of running nodes: a writer feeds a producer dock's output port, whose pipe is the input of
// the first node; every node but the last pops its input and pushes each record on into its output, and the last one
// pops and counts. This is the path every USB transfer takes (writer -> producer dock -> consumer dock -> a kernel that
// pops), with the node runtime scheduling each kernel on the task pool as its input turns non-empty. The argument is
// the number of nodes in the chain, so the time per record divided by it is the cost of one hop.
//
// A push never blocks, so the writer keeps at most a window of records in flight (the second argument) and waits for
// the last kernel before it pushes more; the queued bytes stay bounded. With a small window the figure is bound by the
// time a record takes through the chain (records/s = window / that time) rather than by what the chain can move: a
// capture source streams without waiting for delivery, and the window of 4,096 records (16 MiB in flight) gives the
// chain's throughput. Baseline in the same run: the same pushes and pops on one bare pipe.
//
// The kernels count their passes and the passes that found nothing to pop ("passes" and "empty_passes", per record
// pushed, summed over the chain): a node should run only when it has input, so empty passes should be rare.
#include "graph/actions/node/StartExecution.h"
#include "graph/engine/Data.h"
#include "graph/engine/Node.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/VectorData.h"
#include "graph/state/NodeState.h"
#include "support/KernelRig.h"
#include "support/MultiThreadedProcess.h"
#include "tervan_base/DependencyInjector.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Tervan::DependencyInjector;
using Tervan::Graph::Data;
using Tervan::Graph::InternalPipeDock;
using Tervan::Graph::Node;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;

constexpr int64_t kPayloadBytes = 4096;
// Records pushed between the bare pipe's drains.
constexpr uint64_t kBareWindow = 256;

const VelocoreBench::MultiThreadedProcess gMultiThreaded;

std::shared_ptr<const Data> MakeRecord() {
    return std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>(kPayloadBytes, 0x5A));
}

// Pops its input "in" and pushes every record into its output "out", or, as the last kernel of a chain, counts them.
// Only its passes touch its pipes, and the count is atomic, so it shares nothing with the other operations.
class PassThroughKernel : public Tervan::Graph::Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    // What the kernels of one chain count together.
    struct Passes {
        std::atomic<uint64_t> all{0};
        std::atomic<uint64_t> empty{0};
    };

    // Forwards when `delivered` is null, else counts into it.
    PassThroughKernel(std::atomic<uint64_t>* delivered, Passes& passes)
        : Kernel(TypeId()), mDelivered(delivered), mPasses(passes) {}

    std::shared_ptr<Tervan::Graph::NodeState> GetInitialState() override {
        auto state = std::make_shared<Tervan::Graph::NodeState>();
        state->mExecutionState = Tervan::Graph::NodeExecutionState::Stopped;
        state->mInputPorts.emplace("in", Tervan::Graph::PortDescription{1, {}, {}});
        if (mDelivered == nullptr) {
            state->mOutputPorts.emplace("out", Tervan::Graph::PortDescription{1, {}, {}});
        }
        return state;
    }
    void Initialize(Tervan::Redux::ReduxStore&,
                    InternalPipeDock&& dock,
                    DependencyInjector,
                    const Configuration&) override {
        mDock = std::move(dock);
        mReader = mDock.GetInputReader("in", 0);
        if (mDelivered == nullptr) {
            mWriter.emplace();
            mDock.ConnectOutput(PipeReader(*mWriter), "out", 0);
        }
    }
    bool IsValid(Dispatcher&) override { return true; }
    void StartExecution(Dispatcher&) override {}
    void ShutdownExecution(Dispatcher&) override {}
    void Execute(Dispatcher&) override {
        uint64_t popped = 0;
        for (bool empty = false; !empty;) {
            auto record = mReader.TryPop(&empty);
            if (record == nullptr) {
                break;
            }
            if (mWriter) {
                mWriter->Push(std::move(record));
            }
            ++popped;
        }
        mPasses.all.fetch_add(1, std::memory_order_relaxed);
        if (popped == 0) {
            mPasses.empty.fetch_add(1, std::memory_order_relaxed);
        }
        if (mDelivered != nullptr && popped != 0) {
            mDelivered->fetch_add(popped, std::memory_order_release);
            mDelivered->notify_one();
        }
    }

private:
    std::atomic<uint64_t>* const mDelivered;
    Passes& mPasses;
    InternalPipeDock mDock;
    PipeReader mReader;
    std::optional<PipeWriter> mWriter;
};

TERVAN_DEFINE_TYPE_ID(PassThroughKernel, "PassThroughKernel")

// CPU time of the whole process (every thread, user and system) in microseconds: on a shared machine the CPU spent
// per record is steadier than the wall-clock rate.
double ProcessCpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Waits until `delivered` has come within `window` of `pushed`. Blocks rather than spins, so that the writer does not
// take a core from the pool.
void WaitForDelivery(const std::atomic<uint64_t>& delivered, uint64_t pushed, uint64_t window) {
    for (uint64_t seen = delivered.load(std::memory_order_acquire); pushed - seen > window;
         seen = delivered.load(std::memory_order_acquire)) {
        delivered.wait(seen, std::memory_order_acquire);
    }
}

void BM_BarePipe(benchmark::State& state) {
    PipeWriter writer;
    PipeReader reader(writer);
    const auto record = MakeRecord();
    uint64_t pushed = 0;
    for (auto _ : state) {
        writer.Push(record);
        if (++pushed % kBareWindow == 0) {
            while (reader.HasData()) {
                benchmark::DoNotOptimize(reader.Pop());
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kPayloadBytes);
}

void BM_NodeChain(benchmark::State& state) {
    const auto nodeCount = static_cast<size_t>(state.range(0));
    const auto window = static_cast<uint64_t>(state.range(1));
    std::atomic<uint64_t> delivered{0};
    PassThroughKernel::Passes passes;
    const DependencyInjector injector = VelocoreBench::MakeGraphInjector();
    {
        InternalPipeDock producer(injector);
        PipeWriter writer;
        producer.ConnectOutput(PipeReader(writer), "out", 0);

        std::vector<std::unique_ptr<Node>> chain;
        for (size_t i = 0; i < nodeCount; ++i) {
            const bool last = i + 1 == nodeCount;
            chain.push_back(std::make_unique<Node>(
                injector, std::make_unique<PassThroughKernel>(last ? &delivered : nullptr, passes)));
            chain.back()->ConnectInput(
                i == 0 ? producer.GetOutputReader("out", 0) : chain[i - 1]->ConnectOutput("out", 0), "in", 0);
        }
        for (auto& node : chain) {
            node->Dispatch(Tervan::Graph::NodeActions::StartExecution());
        }

        const auto record = MakeRecord();
        uint64_t pushed = 0;
        const double cpuBefore = ProcessCpuMicroseconds();
        for (auto _ : state) {
            writer.Push(record);
            ++pushed;
            WaitForDelivery(delivered, pushed, window);
        }
        WaitForDelivery(delivered, pushed, 0);
        const double cpu = ProcessCpuMicroseconds() - cpuBefore;
        state.SetItemsProcessed(static_cast<int64_t>(pushed));
        state.SetBytesProcessed(static_cast<int64_t>(pushed) * kPayloadBytes);
        state.counters["per_hop"] = benchmark::Counter(static_cast<double>(nodeCount * pushed),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        // Every pass has ended once the nodes are gone.
        chain.clear();
        const double records = static_cast<double>(pushed);
        // Microseconds of CPU, all threads together, per record and node.
        state.counters["cpu_us_per_hop"] = benchmark::Counter(cpu / (records * static_cast<double>(nodeCount)));
        state.counters["passes"] = benchmark::Counter(static_cast<double>(passes.all.load()) / records);
        state.counters["empty_passes"] = benchmark::Counter(static_cast<double>(passes.empty.load()) / records);
        state.counters["empty_share"] = benchmark::Counter(
            passes.all.load() == 0 ? 0.0
                                   : static_cast<double>(passes.empty.load()) / static_cast<double>(passes.all.load()));
        // The producer dock goes before the injector; the pool outlives it.
    }
}

BENCHMARK(BM_BarePipe);
BENCHMARK(BM_NodeChain)->ArgNames({"nodes", "window"})->ArgsProduct({{1, 2, 4, 8}, {256, 4096}})->UseRealTime();

} // namespace
