#pragma once

#include "graph/engine/execution/Kernel.h"

#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class DisaggregatorNodeInternals;
} // namespace Detail

// Turns the raw USB byte stream of a capture into per-channel data. Input "in" takes one DisaggregatorSettingsData
// (the device model, its enabled channels and each channel's sampling configuration) and then the raw transfers as
// VectorData<uint8_t>. The node reassembles the transfers into whole units of the model's stream layout, splits each
// run of whole units with the model's demultiplexer, and sends every digital channel's packed samples on
// "digital-out" (VectorData<uint8_t>) and every analog channel's samples on "analog-out" (VectorData<int16_t>), under
// the index of the channel number. Each settings record is followed at once by a SamplingConfigurationData on every
// output index it enables. Each output index hands its stream over to its pipe by the rules of StreamOutput: an index
// whose pipe goes holds the rest of the capture for a pipe added back (never one that never had a pipe, which a port
// nobody reads would keep forever), and one attached takes the capture up where it stands. A settings record that
// takes a capture up in its middle (DisaggregatorSettingsData::mResumeBytes) begins the stream at the next whole unit.
//
// A pass takes one record. Units are copied only when they straddle two transfers; a run of whole units inside one
// transfer is split where it lies. After each transfer the node holds at most the bytes of one incomplete unit, which
// it reports as its memory.
//
// Progress: the state's latestTimesProcessed holds, per enabled output port and index, the time just after the last
// sample sent there (sample-zero time + samples sent / rate). A settings record resets it at once (a synchronous
// dispatch); each transfer's advance is queued, and an advance queued before a reset never takes effect after it.
//
// Refused by throwing from the pass (the record is consumed): raw data before settings ("DisaggregatorNode requires
// DisaggregatorSettingsData before any other data"), records of other types ("DisaggregatorNode received unexpected
// data type"), and settings that describe no stream layout (see StreamLayout). Refused settings are kept and refuse
// every later transfer, while bytes queued under the layout before stay queued, until valid settings replace them.
// A block the demultiplexer refuses is lost; whatever was sent before it in the pass still goes out. A capture's
// transfer (CaptureTransferData) that comes before any settings is not refused but dropped, with one line for the
// capture, which is then marked as not stored whole (CaptureCutoff::MarkNotWhole).
//
// A stop is a pause: the settings, the bytes of an incomplete unit and the records queued on the input stay, and the
// next start goes on with them, so a capture that a graph Stop ended is stored whole after the Start, its end last.
// Passes, starts and stops are ordered by a PassGate.
class DisaggregatorNode : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DisaggregatorNode();
    ~DisaggregatorNode() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has exactly one pipe, and "digital-out" or "analog-out" at least one.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Binds the ports and notes the attached outputs; the settings taken before stay.
    // Also while an output attached again has what it held to hand over, with nothing on the input.
    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Waits for the running pass to leave the node's data. Drops nothing: the input, the incomplete unit, the settings
    // and the state stay for the next start.
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // The state's converter, then those of DisaggregatorSettingsData and VectorData<uint8_t>.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::DisaggregatorNodeInternals> mInternals;
};

} // namespace Tervan::Graph
