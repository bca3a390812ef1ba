#pragma once

#include <cstddef>

namespace Tervan::Digital {

class SampleSequence;

// Owning intrusive pointer to an immutable SampleSequence. Copying adds one to the sequence's atomic count, moving
// transfers the reference, and the holder that takes the count to zero frees the sequence. May be null.
class SampleSequencePtr {
public:
    SampleSequencePtr() noexcept = default;
    SampleSequencePtr(std::nullptr_t) noexcept {}
    SampleSequencePtr(const SampleSequencePtr& other) noexcept;
    SampleSequencePtr(SampleSequencePtr&& other) noexcept : mSequence(other.mSequence) { other.mSequence = nullptr; }
    SampleSequencePtr& operator=(const SampleSequencePtr& other) noexcept;
    SampleSequencePtr& operator=(SampleSequencePtr&& other) noexcept;
    ~SampleSequencePtr();

    // Drops the reference; the pointer is null afterwards.
    void reset() noexcept;

    const SampleSequence* get() const noexcept { return mSequence; }
    const SampleSequence* operator->() const noexcept { return mSequence; }
    const SampleSequence& operator*() const noexcept { return *mSequence; }
    explicit operator bool() const noexcept { return mSequence != nullptr; }

    friend bool operator==(const SampleSequencePtr& left, const SampleSequencePtr& right) noexcept {
        return left.mSequence == right.mSequence;
    }
    friend bool operator==(const SampleSequencePtr& pointer, std::nullptr_t) noexcept {
        return pointer.mSequence == nullptr;
    }

private:
    friend class SampleSequence;

    // Takes over the count of one that a new sequence starts with.
    struct AdoptTag {};
    SampleSequencePtr(const SampleSequence* sequence, AdoptTag) noexcept : mSequence(sequence) {}
    // Adds a reference to a sequence another holder keeps alive.
    struct ShareTag {};
    SampleSequencePtr(const SampleSequence* sequence, ShareTag) noexcept;

    static void AddReference(const SampleSequence* sequence) noexcept;
    static void DropReference(const SampleSequence* sequence) noexcept;

    const SampleSequence* mSequence = nullptr;
};

} // namespace Tervan::Digital
