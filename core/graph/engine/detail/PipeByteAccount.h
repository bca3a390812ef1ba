#pragma once

#include "tervan_base/RankedMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace Tervan::Graph::Detail {

// The bytes queued in the pipes of one node's dock (the pipes its kernel reads, and the pipes of its output ports,
// which hold what no consumer has taken), carried into the node's memory figure while they change.
//
// Each pipe changes the count under its own lock, one atomic addition per record, so the count never goes below what
// the pipes hold and never below zero. A change that moves the count into another step, or back to zero, makes a
// sample due; the pipe takes it once its lock is released and its callbacks have run, and the sample hands the change
// since the previous one to the sink (the node's memory trigger). Between samples the figure trails the count by less
// than one step; a count back at zero always reaches it. A record that only passes through a pipe during one push
// makes no sample find a change, so a drained pipe costs no lock.
class PipeByteAccount {
public:
    // `sink` receives the change since the previous sample, in the order samples are taken; it may be empty.
    PipeByteAccount(uint64_t step, std::function<void(int64_t)> sink);

    PipeByteAccount(const PipeByteAccount&) = delete;
    PipeByteAccount& operator=(const PipeByteAccount&) = delete;

    // Called under the changing pipe's lock; each returns whether a sample is due.
    bool Add(uint64_t bytes) noexcept { return Moved(mBytes.fetch_add(bytes, std::memory_order_relaxed), bytes, true); }
    bool Remove(uint64_t bytes) noexcept {
        return Moved(mBytes.fetch_sub(bytes, std::memory_order_relaxed), bytes, false);
    }

    // Hands the change since the previous sample to the sink. Called with no pipe lock held; a failing sink is logged.
    void Sample() noexcept;

    uint64_t GetBytes() const noexcept { return mBytes.load(std::memory_order_relaxed); }

private:
    bool Moved(uint64_t before, uint64_t bytes, bool added) const noexcept {
        const uint64_t after = added ? before + bytes : before - bytes;
        return before / mStep != after / mStep || (after == 0 && before != 0);
    }

    const uint64_t mStep;
    const std::function<void(int64_t)> mSink;
    std::atomic<uint64_t> mBytes{0};
    // The count the last sample handed on; read without the lock to skip a sample that would find no change.
    std::atomic<uint64_t> mSampled{0};
    // Serialises samples, the sink's calls included, so that the figure never sees a later change before an earlier
    // one. Taken with no pipe lock held (a dock's, compound pipe's or forwarding lock may be); the memory trigger's
    // lock and what its callback takes come after it.
    RankedMutex mMutex{LockRank::kPipeByteSampling};
};

} // namespace Tervan::Graph::Detail
