#pragma once

#include "graph/engine/execution/Kernel.h"

#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class UsbInterfaceNodeInternals;
} // namespace Detail

// Connects a graph to the capture devices. The node owns a devices facade (created at its first start and kept until
// the node goes), keeps one entry per connected device, and publishes the devices with their capabilities and
// settings, the capturing device, the connection progress, the last capture's error and the USB 2 power-limit
// override in its TervanDeviceState. The client edits settings and starts and stops captures with actions; a capture
// sends one DisaggregatorSettingsData on every index of "out", then every buffer of the device as one
// CaptureTransferData (a VectorData<uint8_t>, numbered in the capture), shared by all indexes, and the capture's end,
// which carries where the capture starts on the graph's capture line and its length there. "out" hands the capture over
// to its pipes by the rules of StreamOutput: an index whose pipe goes holds the rest for a pipe added back, and one
// added takes the capture up where it stands. A capture runs on across a pipe added or removed at "out" while another
// remains, and ends, as a StopCapture ends it, when the last goes, whether the graph runs or not (one started without
// any says so). A capture ends when the machine's available
// memory falls below a floor (Detail::CaptureMemoryWatch), as on a device error, before the kernel would end the
// server; its transfers are cut off at once, so that what is still queued of it is dropped, not stored, and its end
// shows OtherError whatever ends it (a stop that comes just then too). With no device connected it offers simulated
// devices.
//
// Threads: the store's dispatch runs the client's actions and the follow-ups the node queues; the facade's hot-plug
// thread reports devices; the capturing device's stream thread delivers data and errors. Device callbacks only queue
// actions; the data callback takes no lock and pushes on a writer list that a start swaps as a whole.
class UsbInterfaceNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    UsbInterfaceNode();
    // Stops a capture still running, then the facade and its devices.
    ~UsbInterfaceNode() override;

    // A default TervanDeviceState with one output port "out" of length 1.
    std::shared_ptr<NodeState> GetInitialState() override;
    // Throws TervanException "Unable to obtain desired interface" when the injector has no ClockProvider.
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // Always true. Called after every change of the node's pipes, also in a stopped graph, it settles what the removal
    // of a pipe of "out" means for a running capture at once: the index holds the rest of the capture for a pipe added
    // back, and a capture left without any pipe on "out" ends as a StopCapture ends it, with OtherError and a line
    // naming the change.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Opens a writer per attached index of "out" and, the first time, creates and starts the devices facade. A start
    // that follows a suspension during a capture settles a removal that IsValid has not, as IsValid does.
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Stops a capture as StopCapture does; the facade keeps running.
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // A restart around a change of the node's pipes, or of the graph's ports, leaves a capture running.
    bool SuspendExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

    // Reads the capture memory floor's settings from the environment, once per process, and says on the log at once
    // what is wrong with them. The server calls it as it starts; the first capture would read them otherwise.
    static void ReadCaptureMemoryFloor();

private:
    std::shared_ptr<Detail::UsbInterfaceNodeInternals> mInternals;
};

} // namespace Tervan::Graph
