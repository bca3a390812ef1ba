#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace Tervan::Graph::Detail {

// The storage of an unbounded first-in-first-out queue whose two ends share no lock: the pushing end writes slots of a
// chain of fixed segments and the popping end reads them, so a record crosses from one thread to the other through
// the cache lines of its slot, never through a lock both ends take.
//
// It holds no count of its own. The owner counts the records in an atomic: it increments the count (release) after a
// Push and pops only while a count it has read (acquire) says a record is there. That count is what makes a pushed slot
// visible to the popping end. One Push and one Pop may run at once, never two Pushes or two Pops.
//
// A drained segment goes back to the pushing end as a spare, so a steady flow allocates nothing; a backlog's segments
// are freed as they drain, but one.
template <typename T>
class HandoffQueue {
public:
    HandoffQueue() : mHead(new Segment), mTail(mHead) {}
    ~HandoffQueue() {
        for (Segment* segment = mHead; segment != nullptr;) {
            delete std::exchange(segment, segment->mNext);
        }
        delete mSpare.load(std::memory_order_acquire);
    }
    HandoffQueue(const HandoffQueue&) = delete;
    HandoffQueue& operator=(const HandoffQueue&) = delete;

    // Throws std::bad_alloc when a new segment is needed and cannot be had; the queue is then unchanged.
    void Push(T&& value) {
        if (mTailIndex == kSlots) {
            Segment* segment = mSpare.exchange(nullptr, std::memory_order_acq_rel);
            if (segment == nullptr) {
                segment = new Segment;
            }
            segment->mNext = nullptr;
            // Read by the popping end only after the count of a record in the new segment.
            mTail->mNext = segment;
            mTail = segment;
            mTailIndex = 0;
        }
        mTail->mSlots[mTailIndex++] = std::move(value);
    }

    // Takes out the oldest element. Requires one that the owner's count shows.
    T Pop() {
        if (mHeadIndex == kSlots) {
            // The pushing end has moved on, since a later element exists.
            Segment* const drained = std::exchange(mHead, mHead->mNext);
            mHeadIndex = 0;
            delete mSpare.exchange(drained, std::memory_order_acq_rel);
        }
        return std::exchange(mHead->mSlots[mHeadIndex++], T{});
    }

private:
    static constexpr size_t kSlots = 64;

    struct Segment {
        T mSlots[kSlots]{};
        Segment* mNext = nullptr;
    };

    // The popping end's.
    alignas(64) Segment* mHead;
    size_t mHeadIndex = 0;
    // The pushing end's.
    alignas(64) Segment* mTail;
    size_t mTailIndex = 0;
    // A drained segment, handed from the popping end to the pushing end.
    alignas(64) std::atomic<Segment*> mSpare{nullptr};
};

} // namespace Tervan::Graph::Detail
