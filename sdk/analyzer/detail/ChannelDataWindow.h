#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/BitState.h"

#include <atomic>
#include <cstdint>

namespace AnalyzerDetail {

// The part of a host's channel state from which AnalyzerChannelData answers the common calls itself, without a call
// into the host: the position and its level, the transitions already found after it, and the stored data's change
// count with the value it had when the data those transitions were found in was taken. While the count stands there,
// data taken now would be the same, so a look-ahead or move that the transitions found can settle comes out exactly as
// the host's own would. Every other call goes to the host, which takes the data anew (and refuses a position that was
// discarded meanwhile), finds further transitions and leaves the window true again. The host owns the window, sets it
// up before it is wrapped and keeps it alive as long as the channel; both sides use it on the thread that walks the
// channel. Sample numbers are never negative.
//
// Each Try function either answers and returns true, or returns false having changed nothing. The window fills one
// cache line.
struct alignas(64) ChannelDataWindow {
    // [mNextEdge, mEdgesEnd): the transitions after the position, in order, all before mEndSample. *mEdgesEnd is 0,
    // which no transition after a position can be: the Try functions tell from it alone that none is left, and leave a
    // move that crosses the last one found to the host.
    const int64_t* mNextEdge = nullptr;
    const int64_t* mEdgesEnd = nullptr;
    // Changes at every append to or discard from the stored data; never null once the window is set up.
    const std::atomic<uint64_t>* mChanges = nullptr;
    uint64_t mChangesSeen = 0;
    int64_t mPosition = 0;
    // The end of the data the transitions were found in.
    int64_t mEndSample = 0;
    // The end of the data the last move saw: at or past it only the host can tell the level.
    int64_t mMovedWithEnd = 0;
    // The level at the position, while the position lies before mEndSample.
    BitState mLevel = BitState::Low;

    // Acquire: the host reads the stored data after this tells it that the data it holds is still the latest.
    bool IsCurrent() const noexcept { return mChanges->load(std::memory_order_acquire) == mChangesSeen; }

    // The level at the position while it lies before the end the last move saw. At or past it the store may hold the
    // position by now: the host reads it anew.
    bool TryGetBitState(BitState& level) const noexcept {
        if (mPosition >= mMovedWithEnd) [[unlikely]] {
            return false;
        }
        level = mLevel;
        return true;
    }

    bool TryGetSampleOfNextEdge(U64& sample) const noexcept {
        const int64_t next = *mNextEdge;
        if (next == 0 || !IsCurrent()) [[unlikely]] {
            return false;
        }
        sample = static_cast<U64>(next);
        return true;
    }

    // Onto the next transition.
    bool TryAdvanceToNextEdge() noexcept {
        const int64_t next = *mNextEdge;
        if (next == 0 || !IsCurrent()) [[unlikely]] {
            return false;
        }
        mPosition = next;
        ++mNextEdge;
        mLevel = ToggleBitState(mLevel);
        mMovedWithEnd = mEndSample;
        return true;
    }

    // A move forward to `target`, not before the position, that stops short of the next transition or crosses it and
    // stops short of the one after; `crossed` is the transitions crossed (a transition at the target included).
    bool TryAdvanceTo(U64 target, U32& crossed) noexcept {
        const auto next = static_cast<U64>(*mNextEdge);
        if (next == 0 || !IsCurrent()) [[unlikely]] {
            return false;
        }
        // Branches, not selects: a walk takes the same side again and again, and the next call need not wait for the
        // comparisons to know where the next transition is.
        if (target < next) {
            mPosition = static_cast<int64_t>(target);
            mMovedWithEnd = mEndSample;
            crossed = 0;
            return true;
        }
        // Beyond the last transition found (the 0 after it), the one after is not known yet.
        if (target >= static_cast<U64>(mNextEdge[1])) [[unlikely]] {
            return false;
        }
        mPosition = static_cast<int64_t>(target);
        mMovedWithEnd = mEndSample;
        ++mNextEdge;
        mLevel = ToggleBitState(mLevel);
        crossed = 1;
        return true;
    }
};

} // namespace AnalyzerDetail
