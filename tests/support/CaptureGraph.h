#pragma once

// A real in-process graph of the node kinds over the simulated instruments, for the sequence tests that drive a capture
// chain as a client does: nodes added under ids the test chooses (a kernel of the test's own in place of a kind where
// it asks), pipes added and removed, actions routed to a node, the graph's and the nodes' states read. A test that uses
// it links the node kinds (velocore_node_test_support) and the simulated devices (vantix_test_support).

#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/actions/graph/RemoveNode.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/graph/RouteAction.h"
#include "graph/engine/Graph.h"
#include "graph/engine/Node.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/state/GraphState.h"
#include "support/ManualClock.h"
#include "support/TestInjector.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/TervanDeviceState.h"
#include "usb_interface_node/UsbInterfaceNode.h"
#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/testing/TestDevicesManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport {

// The simulated Vantix 8 that the capture interface node lists.
constexpr Tervan::Graph::UsbDeviceId kSimulatedVantix8 = 1000003;

// Keeps every record that reaches its input "in" and passes it on, on "out" 0; a stop drops nothing. Made in place of
// a node kind, whose type id it takes; its ports accept the record types given.
class RecordingSink final : public Tervan::Graph::Kernel {
public:
    using Records = std::vector<std::shared_ptr<const Tervan::Graph::Data>>;

    RecordingSink(Tervan::TypeId kind, std::vector<std::string> types)
        : Kernel(std::move(kind)), mTypes(std::move(types)) {}

    std::shared_ptr<Tervan::Graph::NodeState> GetInitialState() override {
        auto state = std::make_shared<Tervan::Graph::NodeState>();
        state->mName = "sink";
        state->mInputPorts.emplace("in", Tervan::Graph::PortDescription{1, mTypes, {}});
        state->mOutputPorts.emplace("out", Tervan::Graph::PortDescription{1, mTypes, {}});
        return state;
    }
    void Initialize(Tervan::Redux::ReduxStore&,
                    Tervan::Graph::InternalPipeDock&& dock,
                    Tervan::DependencyInjector,
                    const Configuration&) override {
        mDock = std::move(dock);
        mReader = mDock.GetInputReader("in", 0);
        // Connected once: the writer's pipe stays the port's source for the node's life.
        mDock.ConnectOutput(Tervan::Graph::PipeReader(mWriter), "out", 0);
    }
    bool IsValid(Tervan::Redux::ReduxStore::Dispatcher&) override { return true; }
    void StartExecution(Tervan::Redux::ReduxStore::Dispatcher&) override {}
    void Execute(Tervan::Redux::ReduxStore::Dispatcher&) override {
        while (auto record = mReader.TryPop()) {
            {
                std::lock_guard lock(mLog->mutex);
                mLog->records.push_back(record);
            }
            mWriter.Push(std::move(record));
        }
    }
    void ShutdownExecution(Tervan::Redux::ReduxStore::Dispatcher&) override {}
    std::vector<std::unique_ptr<Tervan::Converter>> GetConverters() override { return {}; }

    // What the sink has kept, shared with the test, which outlives the graph's hold on the kernel.
    struct Log {
        // Guards records.
        std::mutex mutex;
        Records records;

        Records Copy() {
            std::lock_guard lock(mutex);
            return records;
        }
        size_t Size() {
            std::lock_guard lock(mutex);
            return records.size();
        }
        // What was kept, which is kept no longer.
        Records Take() {
            std::lock_guard lock(mutex);
            return std::exchange(records, {});
        }
    };
    std::shared_ptr<Log> GetLog() const { return mLog; }

private:
    const std::vector<std::string> mTypes;
    std::shared_ptr<Log> mLog = std::make_shared<Log>();
    Tervan::Graph::InternalPipeDock mDock;
    Tervan::Graph::PipeReader mReader;
    Tervan::Graph::PipeWriter mWriter;
};

// The capture interface node with a second index on "out", for a pipe beside the one to the disaggregator that records
// what the capture sends (its settings, raw transfers and end). Made in place of the kind, whose type id it keeps.
class TappedCaptureNode final : public Tervan::Graph::UsbInterfaceNode {
public:
    std::shared_ptr<Tervan::Graph::NodeState> GetInitialState() override {
        auto state = UsbInterfaceNode::GetInitialState();
        state->mOutputPorts.at("out").mLength = 2;
        return state;
    }
};

// The graph, with the simulated devices' manager for its capture interface nodes.
class CaptureGraph {
public:
    // One end of a pipe; node 0 is the graph's own ports.
    struct End {
        uint64_t node;
        std::string port;
        uint64_t index = 0;
    };

    CaptureGraph() : mInjector(4, {std::make_shared<ManualClock>()->MakeProvider()}) {
        DevicesManagerInterface::SetDevicesManagerFactory([] { return std::make_unique<TestDevicesManager>(); });
        auto create = [this](const Tervan::Graph::KernelFactory& factory,
                             const std::string& type) -> std::unique_ptr<Tervan::Graph::Kernel> {
            if (mNextKernel) {
                return std::move(mNextKernel);
            }
            return factory.Create(type);
        };
        mRoot = std::make_unique<Tervan::Graph::Node>(mInjector.Get(), std::make_unique<Tervan::Graph::Graph>(create));
    }
    ~CaptureGraph() {
        mRoot.reset();
        DevicesManagerInterface::SetDevicesManagerFactory(nullptr);
    }

    CaptureGraph(const CaptureGraph&) = delete;
    CaptureGraph& operator=(const CaptureGraph&) = delete;

    // Adds node `id` of "Tervan::Graph::<kind>", or `kernel` under that kind when given.
    void AddNode(uint64_t id, const std::string& kind, std::unique_ptr<Tervan::Graph::Kernel> kernel = nullptr) {
        mNextKernel = std::move(kernel);
        Tervan::Graph::GraphActions::AddNode add;
        add.mId = id;
        add.mName = kind;
        add.mNodeType = "Tervan::Graph::" + kind;
        Dispatch(add);
        mNextKernel.reset();
    }
    void RemoveNode(uint64_t id) {
        Tervan::Graph::GraphActions::RemoveNode remove;
        remove.mId = id;
        Dispatch(remove);
    }
    // Adds a pipe under a new id, which it returns.
    uint64_t AddPipe(const End& from, const End& to) {
        Tervan::Graph::GraphActions::AddPipe pipe;
        pipe.mId = ++mPipes;
        pipe.mPipe.mFrom = {from.node, from.port, from.index};
        pipe.mPipe.mTo = {to.node, to.port, to.index};
        Dispatch(pipe);
        return pipe.mId;
    }
    void RemovePipe(uint64_t id) {
        Tervan::Graph::GraphActions::RemovePipe remove;
        remove.mId = id;
        Dispatch(remove);
    }

    void Dispatch(const Tervan::Redux::Action& action) { mRoot->Dispatch(action); }
    void Route(uint64_t node, std::unique_ptr<Tervan::Redux::Action> action) {
        Tervan::Graph::GraphActions::RouteAction route;
        route.mNodeId = node;
        route.mAction = std::move(action);
        Dispatch(route);
    }

    Tervan::Graph::Node& Root() { return *mRoot; }
    std::shared_ptr<const Tervan::Graph::GraphState> State() const {
        return std::dynamic_pointer_cast<const Tervan::Graph::GraphState>(mRoot->GetState());
    }
    // The state of node `id` as the graph mirrors it, as class Kind; null for another class or a node it lacks.
    template <typename Kind>
    std::shared_ptr<const Kind> NodeState(uint64_t id) const {
        const auto graph = State();
        const auto found = graph->mNodes.find(id);
        return found != graph->mNodes.end() ? std::dynamic_pointer_cast<const Kind>(found->second) : nullptr;
    }

    // Whether capture interface node `capture` came to list `device` (the list arrives by a queued action: each look
    // routes a no-op, which mirrors the node's state).
    bool WaitForDevice(uint64_t capture, Tervan::Graph::UsbDeviceId device, const Watchdog& watchdog) {
        return WaitFor(
            [&] {
                Route(capture, std::make_unique<Tervan::Graph::StopCapture>());
                const auto state = NodeState<Tervan::Graph::TervanDeviceState>(capture);
                return state != nullptr && std::any_of(state->connectedDevices.begin(), state->connectedDevices.end(),
                                                       [&](const auto& entry) { return entry.deviceId == device; });
            },
            watchdog);
    }

    // The rates that `device` offers now on capture interface node `capture` with both a digital and an analog rate,
    // ascending.
    std::vector<Tervan::Graph::TervanDeviceState::SampleRateSetting> OfferedRates(
        uint64_t capture, Tervan::Graph::UsbDeviceId device) const {
        std::vector<Tervan::Graph::TervanDeviceState::SampleRateSetting> rates;
        for (const auto& entry : NodeState<Tervan::Graph::TervanDeviceState>(capture)->connectedDevices) {
            if (entry.deviceId == device) {
                for (const auto& option : entry.capabilities.sampleRateOptions) {
                    if (option.digital && option.analog) {
                        rates.push_back(option);
                    }
                }
            }
        }
        std::sort(rates.begin(), rates.end(), [](const auto& left, const auto& right) {
            return std::pair(*left.digital, *left.analog) < std::pair(*right.digital, *right.analog);
        });
        return rates;
    }

private:
    TestInjector mInjector;
    std::unique_ptr<Tervan::Graph::Kernel> mNextKernel;
    uint64_t mPipes = 0;
    std::unique_ptr<Tervan::Graph::Node> mRoot;
};

} // namespace TestSupport
