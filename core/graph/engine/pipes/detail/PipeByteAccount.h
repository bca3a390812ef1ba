#pragma once

#include "tervan_base/sync/RankedMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Tervan::Graph::Detail {

// Carries the bytes queued in the pipes of one node's dock (the pipes its kernel reads, and the pipes of its output
// ports, which hold what no consumer has taken) into the node's memory figure while they change.
//
// Each pipe keeps its own byte count, an atomic addition per record on the line that its record count has just brought
// in, and remembers the count it last handed on. Only when the count has moved `band` bytes away from that, or
// come back to zero, does the pipe take a sample: once its lock is released and its callbacks have run, it hands the
// change since its previous sample to the sink (the node's memory trigger), here, one sample at a time. So the figure
// trails each pipe by less than the band, an emptied pipe always reaches it as zero, and a record that only passes
// through a pipe during one push leaves no change to hand on. The band is wider than the trigger's step: a backlog that
// swings across one step boundary with every burst (a consumer that empties its pipe each pass) then costs nothing,
// instead of a state update in each direction per burst, while a backlog that grows still shows as it grows.
class PipeByteAccount {
public:
    // `sink` receives each change, in the order samples are taken; it may be empty. `band` is greater than 0.
    PipeByteAccount(uint64_t band, std::function<void(int64_t)> sink);

    PipeByteAccount(const PipeByteAccount&) = delete;
    PipeByteAccount& operator=(const PipeByteAccount&) = delete;

    // Whether a pipe whose count is now `queued`, and which last handed on `sampled`, should take a sample. Called
    // under the lock of the pipe's end that changed the count.
    bool IsSampleDue(uint64_t queued, uint64_t sampled) const noexcept {
        const uint64_t moved = queued > sampled ? queued - sampled : sampled - queued;
        return moved >= mBand || (queued == 0 && sampled != 0);
    }

    // Hands the change of a pipe's count (what `queued()` returns now) since its previous sample (`sampled`, which only
    // this account changes) to the sink. Called with no pipe lock held; a failing sink is logged.
    template <typename ReadQueued>
    void Sample(const ReadQueued& queued, std::atomic<uint64_t>& sampled) noexcept {
        std::lock_guard lock(mMutex);
        Hand(queued(), sampled);
    }

private:
    // The part of Sample under mMutex once the count is read.
    void Hand(uint64_t now, std::atomic<uint64_t>& sampled) noexcept;

    const uint64_t mBand;
    const std::function<void(int64_t)> mSink;
    // Serialises samples, the sink's calls included, so that the figure never takes a pipe's later count before an
    // earlier one and never goes below what the pipes hold. Taken with no pipe lock held (a dock's, compound pipe's or
    // forwarding lock may be); the memory trigger's lock and what its callback takes come after it.
    RankedMutex mMutex{LockRank::kPipeByteSampling};
};

} // namespace Tervan::Graph::Detail
