#pragma once

// The skeleton shared by the store and signal view node kinds.
//
// A kind is a Kernel holding only std::shared_ptr<Detail::<Kind>Internals>, made in its default constructor; every
// virtual operation forwards to the internals. The internals hold a NodeKindFrame (dock, injector, input readers,
// output writers) and the kind's own members:
//
//     // AnalogThing.h
//     class AnalogThing : public Kernel {
//     public:
//         TERVAN_DECLARE_TYPE_ID();                                   // "Tervan::Graph::AnalogThing"
//         static ::Tervan::TypeId GetTypeName() { return TypeId(); }
//         AnalogThing();                                              // : Kernel(TypeId()), mInternals(make_shared)
//         ... overrides, each a one-line forward ...
//     private:
//         std::shared_ptr<Detail::AnalogThingInternals> mInternals;
//     };
//
//     // AnalogThing.cpp
//     const NodeKindDescription& Description() {
//         static const NodeKindDescription description{
//             {{"in", 1, {AnalogData::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
//             {{"out", 1000, {...}}}};
//         return description;
//     }
//     GetInitialState:  return Description().MakeInitialState<ThingState>();
//     Initialize:       mFrame.Initialize(std::move(dock), injector);
//     IsValid:          auto state = NodeKindFrame::GetNodeState(dispatcher);
//                       return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
//                              NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1;
//     StartExecution:   mFrame.Start(dispatcher);                     // reader of "in" 0, writers of "out"
//     Execute:          auto item = mFrame.Pop();
//                       if (item == nullptr) return;
//                       if (auto chunk = NodeKindFrame::RecordAs<AnalogData>(item)) { ...; mFrame.Push(item); }
//                       else throw std::runtime_error("Data type is unsupported by AnalogThing");
//     ShutdownExecution: nothing.
//     GetConverters:    return MakeConverters<FirstJsonConverter, SecondJsonConverter>();
// Interface consumers hold a NodeKindInterface<AnalogStoreApi> (NodeKindInterface.h) for SetApi/ClearApi.
//
// Threading, per the Kernel contract: a pass may still run while the node restarts, so the frame guards its readers
// with its own mutex, and a pass pops on a handle it took under that mutex, outside it. Its writers are a
// StreamOutput: an index of the output keeps its pipe for the node's life, and a push takes no lock. A kind that
// carries captures runs each pass inside EnterPass (a PassGate), which its start and stop wait for (Shutdown): what a
// pass sends reaches the consumers its outputs had when it began, before an edit replaces them, and a pass that begins
// after a stop does nothing.

#include "graph/engine/Data.h"
#include "graph/engine/Port.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/execution/PassGate.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/StreamOutput.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/state/NodeState.h"
#include "stores/StreamInput.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/redux/ReduxStore.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tervan::Graph {

class CaptureEndData;
class CapturesNamed;
class SamplingConfigurationData;

// The members and pipe ends every node kind of the stores and signal views has.
class NodeKindFrame {
public:
    using Dispatcher = Redux::ReduxStore::Dispatcher;
    using PortMap = std::unordered_map<std::string, PortDescription>;

    NodeKindFrame();
    ~NodeKindFrame();

    NodeKindFrame(const NodeKindFrame&) = delete;
    NodeKindFrame& operator=(const NodeKindFrame&) = delete;

    // Keeps the node's dock and a copy of its injector for the node's life.
    void Initialize(InternalPipeDock&& dock, DependencyInjector injector);
    // For a kind that passes captures on to the stores (the calibration filter, the creators), named `kind` on the
    // log: its output hands the streams over to its pipes by the rules of StreamOutput (a pipe removed and added back
    // loses nothing, a consumer put in place or added takes the stream up where it stands), its input takes them by
    // the rules of StreamInput (`samples`, the type of the records that carry the stream's samples into the kind: a
    // VectorData of packed bits or of 16-bit samples; those outside any stream are dropped and charged to their
    // capture), and what is still
    // queued on the input or held on the output when the node goes is named on the log, each capture among it marked
    // as not stored whole. The kind gives Push the samples each record it sends carries. Called once, before the
    // first start.
    void CarryCaptures(std::string kind, ::Tervan::TypeId samples);
    // Whether an output index waits for what it is handed over: the kind asks for a pass (ShouldProcess), in which Pop
    // hands it over when the input holds nothing.
    bool HasHoldsDue() const { return mWriters.HasHandOverDue(); }
    const DependencyInjector& GetInjector() const { return mInjector; }
    // " node N" when the graph named the node's id (for lines about the node); empty otherwise.
    std::string NodeIdText() const;

    // The start of a kind with one input and one output port: opens the input's reader of index 0 and the output's
    // writers of the attached indexes in the node's current state.
    void Start(Dispatcher& dispatcher, const std::string& input = "in", const std::string& output = "out");
    // Entered by each pass of a kind that carries captures, from before its Pop to after its last Push; the pass must
    // not dispatch meanwhile. None while the node is stopped: the pass then does nothing. An empty lock for another
    // kind.
    [[nodiscard]] std::optional<std::unique_lock<std::mutex>> EnterPass();
    // The stop of a kind that carries captures: waits for a pass that is still sending and shuts the gate.
    void Shutdown();

    // Opens the reader of the input port at `index`, once: the dock keeps feeding that reader whatever is connected,
    // replaced or disconnected upstream later, so a later call for the same port keeps it.
    void OpenInput(const std::string& name, uint64_t index = 0);
    // Makes the writer list that of the attached indexes of output port `name` in `state`, in list order: each index
    // keeps its writer, and so its pipe, across starts, made the source of that output index on the dock again; an
    // index attached for the first time gets a new one. A pass that still pushes on the list this replaces reaches the
    // same consumers. A port missing from the state gives no writers.
    void OpenOutputs(const NodeState& state, const std::string& name);

    // How many sources were connected to input (name, index) so far (InternalPipeDock::CountInputSources).
    uint64_t CountInputSources(const std::string& name = "in", uint64_t index = 0) const {
        return mDock.CountInputSources(name, static_cast<size_t>(index));
    }

    // Whether the open reader of input (name, index) holds a record; false for an input never opened.
    bool HasData(const std::string& name = "in", uint64_t index = 0) const;
    // The oldest record of input (name, index); null when it holds none or was never opened.
    std::shared_ptr<const Data> Pop(const std::string& name = "in", uint64_t index = 0);
    // Pushes the same record to every writer of the current list, in list order, without a lock or an allocation
    // (but for the record that begins or ends a capture's stream in a kind that carries captures); it carries `samples`
    // of the stream.
    void Push(const std::shared_ptr<const Data>& record, int64_t samples = 0);
    // The number of writers of the current list.
    size_t GetWriterCount() const;

    // The node's state as its NodeState part; std::runtime_error "Node state is not a NodeState" otherwise.
    static std::shared_ptr<const NodeState> GetNodeState(Dispatcher& dispatcher);
    // The number of attached indexes of port `name`; 0 for a port the map does not have.
    static size_t CountAttached(const PortMap& ports, const std::string& name);

    // The record as class Record when its type id is Record's; null otherwise.
    template <typename Record>
    static std::shared_ptr<const Record> RecordAs(const std::shared_ptr<const Data>& record) {
        if (record == nullptr || record->GetTypeId() != Record::TypeId()) {
            return nullptr;
        }
        return std::static_pointer_cast<const Record>(record);
    }

private:
    std::shared_ptr<PipeReader> FindReader(const std::string& name, uint64_t index) const;
    // The records still queued on the input of a kind that carries captures (also one never started), and what its
    // output held, named on the log as it goes.
    void ReportQueuedCaptures();

    InternalPipeDock mDock;
    DependencyInjector mInjector;
    // Guards mReaders (the container; the handles are used outside it). Taken inside the node's dispatch lock by the
    // start operations; a pass never holds it while it pushes or dispatches.
    mutable std::mutex mMutex;
    std::map<Port, std::shared_ptr<PipeReader>> mReaders;
    // Opened by the start operations only.
    StreamOutput mWriters;
    // Set by CarryCaptures: the kind's name, empty for a kind that does not carry captures, its samples' type and how
    // many samples a record carries in and out.
    std::string mCarriedKind;
    std::optional<::Tervan::TypeId> mCarriedSamples;
    // Entered by a pass of a kind that carries captures, and by its start's and stop's changes of the outputs.
    PassGate mGate;
    // The streams the passes took on the input.
    StreamInput mInput{""};
};

// Newly made converters of the given classes, each by its default constructor, in the order given.
template <std::derived_from<Converter>... Converters>
std::vector<std::unique_ptr<Converter>> MakeConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.reserve(sizeof...(Converters));
    (converters.push_back(std::make_unique<Converters>()), ...);
    return converters;
}

} // namespace Tervan::Graph
