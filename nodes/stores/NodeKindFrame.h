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
// with its own mutex, and a pass pops on a handle it took under that mutex, outside it. Its writers are an
// OutputPortWriters: an index of the output keeps its pipe for the node's life, and a push takes no lock. A kind that
// carries captures holds LockPass over each pass, which its start and stop wait for (Shutdown): what a pass sends
// reaches the consumers its outputs had when it began, before an edit replaces them.

#include "graph/engine/Data.h"
#include "graph/engine/InternalPipeDock.h"
#include "graph/engine/OutputPortWriters.h"
#include "graph/engine/PipeReader.h"
#include "graph/engine/Port.h"
#include "graph/engine/PortDescription.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/state/NodeState.h"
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
    // log: an output index whose pipe is removed keeps receiving the capture's stream that runs (or else the next) up
    // to the capture's end, held for a pipe added back, so that the stores behind it lose nothing and re-time nothing,
    // and keeps the ends of later captures for it (marked as missed where their streams went out without it);
    // an index whose consumer is replaced while the node does not run gives the new one the record that takes the
    // stream up where it stands; an index whose pipe is added in the middle of a stream it had no part in takes the
    // next stream on, with one line;
    // and records still queued on the inputs when the node goes are named on the log as not stored, the capture they
    // belong to marked as not stored whole. With `samples`, the type of the records that carry the stream's samples
    // into the kind: those that reach the input in the middle of a stream whose opening record never came (the input
    // connected during a capture) are dropped, not popped, since they have no place on a store's time line; one line
    // names their capture once the input tells which it is (its end, or the next capture's record, which names the
    // capture before it), and marks that capture as not stored whole (a kind that refuses such samples itself passes
    // none). A stream begins with a SamplingConfigurationData and ends with a CaptureEndData; the end of a capture
    // numbered before the open stream's (one that an output held upstream kept for a pipe added back, reaching the
    // input as it is connected there again) ends nothing and is not popped. Called once, before the first start.
    //
    // `countOutput` gives the samples a record the kind sends carries (0 for another record): an output index whose
    // pipe goes in the middle of a stream holds what it takes from there on, and a pipe added there gets first the
    // record that takes the stream up at that sample, then what was held, so that a consumer put in the place of
    // another (a creator replaced) takes the rest of the stream at its times.
    void CarryCaptures(std::string kind,
                       std::optional<::Tervan::TypeId> samples = std::nullopt,
                       std::function<int64_t(const Data&)> countOutput = {});
    // Whether an output index attached again has what it held still to get: the kind asks for a pass (ShouldProcess),
    // in which Pop hands it over when the input holds nothing.
    bool HasHoldsDue() const { return mWriters.HasHoldsDue(); }
    const DependencyInjector& GetInjector() const { return mInjector; }
    // " node N" when the graph named the node's id (for lines about the node); empty otherwise.
    std::string NodeIdText() const;

    // The start of a kind with one input and one output port: opens the input's reader of index 0 and the output's
    // writers of the attached indexes in the node's current state.
    void Start(Dispatcher& dispatcher, const std::string& input = "in", const std::string& output = "out");
    // Held by each pass of a kind that carries captures, from before its Pop to after its last Push; the pass must not
    // dispatch meanwhile. Empty for another kind.
    [[nodiscard]] std::unique_lock<std::mutex> LockPass();
    // The stop of a kind that carries captures: waits for a pass that is still sending.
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
    // (but for the record that begins or ends a capture's stream in a kind that carries captures).
    void Push(const std::shared_ptr<const Data>& record);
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
    // The records still queued on the inputs of a kind that carries captures, named on the log once it goes.
    void ReportQueuedCaptures();
    // The record that takes the stream the kind sends up where it stands now; null between streams.
    std::shared_ptr<const Data> Continuation() const;
    // The same for what its outputs held for pipes that never came back; `capture` is the one they belong to when
    // they do not say.
    void ReportHeldOutputs(std::shared_ptr<CaptureCutoff> capture);
    // "<kind> node N was removed<how>R records of capture C": the start of those lines.
    std::string RemovalText(const std::string& how, size_t records, const CapturesNamed& captures) const;
    // ", the end of capture C among them" for each end among the records.
    static std::string EndsAmongThem(const CapturesNamed& captures);
    // Whether `end` is that of a capture numbered before the capture of the stream last opened.
    bool EndsAnEarlierCapture(const CaptureEndData& end) const;
    // The line for the samples dropped in the middle of a stream, once their capture is known (number 0: never
    // learned), which it marks as not stored whole.
    void ChargeUnopened(uint64_t number, std::shared_ptr<CaptureCutoff> capture);

    InternalPipeDock mDock;
    DependencyInjector mInjector;
    // Guards mReaders (the container; the handles are used outside it). Taken inside the node's dispatch lock by the
    // start operations; a pass never holds it while it pushes or dispatches.
    mutable std::mutex mMutex;
    std::map<Port, std::shared_ptr<PipeReader>> mReaders;
    // Opened by the start operations only.
    OutputPortWriters mWriters;
    // Set by CarryCaptures: the kind's name, empty for a kind that does not carry captures, and its samples' type.
    std::string mCarriedKind;
    std::optional<::Tervan::TypeId> mCarriedSamples;
    // Held by a pass of a kind that carries captures, and by its start's and stop's changes of the outputs.
    std::mutex mPassMutex;
    // What the passes of a kind that carries captures have taken, used by passes and by the destructor: the capture
    // of the last stream whose opening record they took, whether that stream is open, and whether samples without an
    // opening record were dropped that no line has named yet.
    std::weak_ptr<CaptureCutoff> mLastCapture;
    uint64_t mLastCaptureNumber = 0;
    bool mStreamOpen = false;
    bool mDroppedUnopened = false;
    // What the passes have sent: the record that opened the stream on the output (null between streams) and the
    // samples sent since.
    std::function<int64_t(const Data&)> mCountOutput;
    std::shared_ptr<const SamplingConfigurationData> mOutputStream;
    int64_t mOutputSamples = 0;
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
