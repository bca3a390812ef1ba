#pragma once

#include "graph/engine/Data.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/StreamOutput.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

// The "simulation" outputs of an analyzer node: each index carries its channel's simulated samples as one stream that
// no record opens, kept with its pipe for the node's life. An index whose consumer goes holds what the simulation
// makes for it, which it takes behind what it took before once piped back; what the indexes hold together stays
// within a bound, and a chunk an index would hold beyond it is dropped, counted, and said in one line once the index
// holds no more (or at the node's end). A consumer that comes to an index lacking samples the running simulation made
// on it before (a new store, one put in the place of another, one moved from another index) is said in one line:
// nothing on the pipe says it, and a store places what it gets after what it holds. One that comes between
// simulations, or gets what was held since an earlier simulation, lacks nothing of the simulation that runs.
//
// Threads: Open and ReportHeld belong to the node's starts and end, Push and HandOver to its passes; the node orders
// them (a PassGate), so that no push overlaps the others.
class SimulationOutputs {
public:
    static constexpr size_t kChannelCount = 16;
    // A step's chunks: chunk k (a DigitalData) for "simulation" k.
    using Chunks = std::vector<std::pair<size_t, std::shared_ptr<const Data>>>;

    // `place` names the node in lines (" in session 2 node 5").
    SimulationOutputs(uint64_t maxHeldBytes, std::string place);

    // The indexes of "simulation" attached now, on `dock`, which must outlive this object.
    void Open(InternalPipeDock& dock, const std::vector<uint64_t>& attached);
    // Sends each chunk of a step of simulation `run` on its index, or holds it there, or drops it past the bound; first
    // hands over what is due.
    void Push(const Chunks& chunks, uint64_t run);
    // Whether a consumer came or went that a pass is to hand over to (HandOver), also with no step to push.
    bool HasHandOverDue() const;
    // Gives the consumers that came what was held for them, and begins to hold for those that went; each consumer
    // that came lacking samples of the simulation that runs (`run`; none between simulations) is said.
    void HandOver(std::optional<uint64_t> run);
    // The bytes the indexes hold for pipes added back.
    uint64_t HeldBytes() const;
    // For the node's end: a line for what each index holds, which goes, naming `node` ("AnalyzerNode node 5"), and
    // one for what it dropped.
    void ReportHeld(const std::string& node);

private:
    // The simulation that runs is `run` (none between simulations): a new one, or none after one, begins a run of
    // every index's stream.
    void Follow(std::optional<uint64_t> run);
    // Hands over what is due on `index`, and says what a consumer that came there lacks.
    void HandOverAt(size_t index);
    void ReportDropped(size_t index, bool atEnd);

    const uint64_t mMaxHeldBytes;
    const std::string mPlace;
    std::array<StreamOutput, kChannelCount> mOutputs;
    // By index, the samples dropped past the bound since the line that said so.
    std::array<uint64_t, kChannelCount> mDropped{};
    // The simulation whose samples the indexes count from (none between simulations), as the passes saw it last.
    std::optional<uint64_t> mRun;
};

} // namespace Tervan::Graph
