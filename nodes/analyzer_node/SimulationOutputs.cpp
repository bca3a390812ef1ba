/*
 * Spreads simulated chunks over sixteen streams and keeps what they hold together within one byte
 * bound. Push and HandOver share one path: follow the run, hand over what is due, then report
 * drops. Push fills the drop counters, and the report that tells a count empties it, either after
 * a hand over or at the node's end.
 */
#include "analyzer_node/SimulationOutputs.h"

#include "sample_data/DigitalData.h"
#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <string>

namespace Tervan::Graph {

namespace {

// Exact multiples read as MiB, the rest as bytes: 2097152 gives "2 MiB", 1500 gives "1500 bytes".
std::string BoundText(uint64_t bytes) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

} // namespace

SimulationOutputs::SimulationOutputs(uint64_t maxHeldBytes, std::string place)
    : mMaxHeldBytes(maxHeldBytes), mPlace(std::move(place)) {
    for (StreamOutput& output : mOutputs) {
        output.CarryStreams(&StreamOutput::NoTakeUp);
    }
}

void SimulationOutputs::Open(InternalPipeDock& dock, const std::vector<uint64_t>& attached) {
    for (size_t index = 0; index < kChannelCount; ++index) {
        // An attached number of 16 or more matches no index and is passed over. An index that is
        // not attached is still opened, with an empty list.
        const bool isAttached = std::find(attached.begin(), attached.end(), index) != attached.end();
        mOutputs[index].Open(dock, "simulation", isAttached ? std::vector<uint64_t>{index} : std::vector<uint64_t>{});
    }
}

void SimulationOutputs::Push(const Chunks& chunks, uint64_t run) {
    // A pipe added back takes what was held before the bound is weighed.
    HandOver(std::optional<uint64_t>(run));
    // Summed once, then kept up in the loop below, so that chunks held earlier in this step count
    // against later ones.
    uint64_t held = 0;
    for (size_t index = 0; index < kChannelCount; ++index) {
        held += mOutputs[index].HeldBytes();
    }
    for (const auto& [index, chunk] : chunks) {
        StreamOutput& output = mOutputs.at(index);
        const auto samples = static_cast<int64_t>(static_cast<const DigitalData&>(*chunk).GetSampleCount());
        // Held only: a consumer fed gets every chunk.
        const bool holds = output.Holds() && !output.Feeds();
        // With a bound of 100 bytes and 90 held, a chunk of 10 is still held and one of 11 is
        // dropped. A smaller chunk later in the step may still fit.
        if (holds && held + chunk->GetMemoryBytes() > mMaxHeldBytes) {
            output.Skip(samples);
            mDropped[index] += static_cast<uint64_t>(samples);
            continue;
        }
        held += holds ? chunk->GetMemoryBytes() : 0;
        output.Push(chunk, samples);
    }
}

bool SimulationOutputs::HasHandOverDue() const {
    return std::any_of(mOutputs.begin(), mOutputs.end(),
                       [](const StreamOutput& output) { return output.HasHandOverDue(); });
}

void SimulationOutputs::HandOver(std::optional<uint64_t> run) {
    // Comes first, so that a consumer's missing samples are counted within the run that is current
    // now.
    Follow(run);
    for (size_t index = 0; index < kChannelCount; ++index) {
        HandOverAt(index);
        // After the hand over, which may end the index's holding: until then the count waits.
        ReportDropped(index, false);
    }
}

void SimulationOutputs::Follow(std::optional<uint64_t> run) {
    // Two empty values are equal, so repeated passes between simulations begin nothing new, while
    // going from run 3 to none does.
    if (run == mRun) {
        return;
    }
    // Nothing of the new run was pushed before the pass that first sees it: its samples count from here.
    mRun = run;
    for (StreamOutput& output : mOutputs) {
        output.NewRun();
    }
}

void SimulationOutputs::HandOverAt(size_t index) {
    if (!mOutputs[index].HasHandOverDue()) {
        return;
    }
    mOutputs[index].HandOver();
    // The units are samples, as Push gives each chunk's sample count.
    const int64_t missed = mOutputs[index].TakeUnitsMissed();
    if (missed <= 0) {
        return;
    }
    const std::string samples = std::to_string(missed) + (missed == 1 ? " sample" : " samples");
    TERVAN_LOG("Simulation" + mPlace + ": the consumer piped to \"simulation\" " + std::to_string(index) +
               " lacks the " + samples + " made on it before it came (nothing on its pipe says so): a store places " +
               "what it gets after what it holds, so its samples lie " + samples + " apart from those of a store " +
               "fed from the simulation's start; to keep channels aligned, put the simulation's stores in place " +
               "only between simulations, on every index together");
}

uint64_t SimulationOutputs::HeldBytes() const {
    uint64_t held = 0;
    for (const StreamOutput& output : mOutputs) {
        held += output.HeldBytes();
    }
    return held;
}

void SimulationOutputs::ReportHeld(const std::string& node) {
    for (size_t index = 0; index < kChannelCount; ++index) {
        mOutputs[index].ReportHeld(node);
        ReportDropped(index, true);
    }
}

void SimulationOutputs::ReportDropped(size_t index, bool atEnd) {
    const uint64_t dropped = mDropped[index];
    // While the index holds, more may be dropped, so the count grows until one line can tell it
    // whole. The end waits for nothing.
    if (dropped == 0 || (!atEnd && mOutputs[index].Holds())) {
        return;
    }
    mDropped[index] = 0;
    TERVAN_LOG("Simulation" + mPlace + ": \"simulation\" " + std::to_string(index) + " dropped " +
               std::to_string(dropped) + (dropped == 1 ? " sample" : " samples") +
               " made while its pipe was away, past the " + BoundText(mMaxHeldBytes) +
               " the simulation outputs hold for pipes added back" +
               (atEnd ? "" : ": what came after them follows what it held at once"));
}

} // namespace Tervan::Graph
