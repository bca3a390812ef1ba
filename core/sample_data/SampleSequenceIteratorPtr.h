#pragma once

#include "graph/records/BitState.h"
#include "sample_data/SampleSequenceIterator.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace Tervan::Digital {

// An iterator on the heap behind an owning pointer, for holders that keep one per position. Copying makes a new
// iterator copied from the old one (an empty pointer copies as empty). The iterator operations are forwarded; apart
// from AtEnd, which counts an empty pointer as at the end, they need a non-empty pointer.
class SampleSequence::IteratorPtr {
public:
    IteratorPtr() = default;
    explicit IteratorPtr(Iterator iterator) : mIterator(std::make_unique<Iterator>(std::move(iterator))) {}
    IteratorPtr(const IteratorPtr& other)
        : mIterator(other.mIterator ? std::make_unique<Iterator>(*other.mIterator) : nullptr) {}
    IteratorPtr& operator=(const IteratorPtr& other) {
        if (this != &other) {
            mIterator = other.mIterator ? std::make_unique<Iterator>(*other.mIterator) : nullptr;
        }
        return *this;
    }
    IteratorPtr(IteratorPtr&&) noexcept = default;
    IteratorPtr& operator=(IteratorPtr&&) noexcept = default;
    ~IteratorPtr() = default;

    Iterator* get() const { return mIterator.get(); }
    Iterator* operator->() const { return mIterator.get(); }
    Iterator& operator*() const { return *mIterator; }
    explicit operator bool() const { return mIterator != nullptr; }

    bool AtEnd() const { return !mIterator || mIterator->AtEnd(); }
    BitState GetState() const { return mIterator->GetState(); }
    uint64_t GetSampleNumber() const { return mIterator->GetSampleNumber(); }
    uint64_t GetElementLength() const { return mIterator->GetElementLength(); }
    uint64_t GetBytePosition() const { return mIterator->GetBytePosition(); }
    IteratorPtr& operator++() {
        ++*mIterator;
        return *this;
    }
    void NextElement() { mIterator->NextElement(); }
    void AdvanceTo(uint64_t n) { mIterator->AdvanceTo(n); }
    void FindNextEdge(uint32_t kind) { mIterator->FindNextEdge(kind); }
    bool operator--() { return --*mIterator; }
    void PreviousElement() { mIterator->PreviousElement(); }
    bool FindPreviousEdge(uint32_t kind) { return mIterator->FindPreviousEdge(kind); }

private:
    std::unique_ptr<Iterator> mIterator;
};

} // namespace Tervan::Digital
