/*
 * Counts the holders of a sequence through a counter stored in the sequence itself, and deletes
 * the sequence when the last holder lets go. Copies add a reference, moves hand one over without
 * touching the counter, and null pointers pass through both helpers unchanged.
 */
#include "sample_data/SampleSequencePtr.h"

#include "sample_data/SampleSequence.h"

#include <atomic>
#include <utility>

namespace Tervan::Digital {

SampleSequencePtr::SampleSequencePtr(const SampleSequencePtr& other) noexcept : mSequence(other.mSequence) {
    AddReference(mSequence);
}

SampleSequencePtr::SampleSequencePtr(const SampleSequence* sequence, ShareTag) noexcept : mSequence(sequence) {
    AddReference(mSequence);
}

SampleSequencePtr& SampleSequencePtr::operator=(const SampleSequencePtr& other) noexcept {
    // Adding first keeps self-assignment safe.
    AddReference(other.mSequence);
    DropReference(std::exchange(mSequence, other.mSequence));
    return *this;
}

SampleSequencePtr& SampleSequencePtr::operator=(SampleSequencePtr&& other) noexcept {
    if (this != &other) {
        // The source is emptied first and its reference passes to this pointer; only the one held
        // before is dropped.
        DropReference(std::exchange(mSequence, std::exchange(other.mSequence, nullptr)));
    }
    return *this;
}

SampleSequencePtr::~SampleSequencePtr() {
    DropReference(mSequence);
}

void SampleSequencePtr::reset() noexcept {
    DropReference(std::exchange(mSequence, nullptr));
}

void SampleSequencePtr::AddReference(const SampleSequence* sequence) noexcept {
    if (sequence != nullptr) {
        // Relaxed order is enough, since taking another reference publishes no data; the ordering
        // needed for deletion is in DropReference.
        sequence->mReferenceCount.fetch_add(1, std::memory_order_relaxed);
    }
}

void SampleSequencePtr::DropReference(const SampleSequence* sequence) noexcept {
    // Release on every drop and acquire before the delete, so the last holder sees every other holder's reads done.
    if (sequence != nullptr && sequence->mReferenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete sequence;
    }
}

} // namespace Tervan::Digital
